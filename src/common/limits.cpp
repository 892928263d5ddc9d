/*
 * Keeps one process-wide Limits record, built on first use.
 */
#include "common/limits.h"

namespace corvane {

Limits& limits() {
    static Limits l;
    return l;
}

}  // namespace corvane
