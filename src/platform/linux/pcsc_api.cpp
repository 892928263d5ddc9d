#include "platform/pcsc_api.h"

#include <stdlib.h>

namespace corvane::platform {

void preparePcsc() {
    // Read by the library at its first context.
    ::setenv("PCSCLITE_NO_BLOCKING", "1", 0);
}

std::string pcscErrorText(long code) {
    return pcsc_stringify_error(static_cast<LONG>(code));
}

}  // namespace corvane::platform
