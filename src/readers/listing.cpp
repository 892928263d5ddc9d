/*
 * Lists the readers through the connection's context and sorts the outcome: no context, no
 * readers, another failure, or names.
 */
#include "readers/listing.h"

#include "common/log.h"
#include "readers/client.h"

namespace corvane::readers {

bool readerNames(Client& c, std::vector<std::string>& names, bool emptyIsNone) {
    const std::string& id = c.deviceID;
    pcsc::Status establishFailure;
    pcsc::Status st = c.onContext([&](const pcsc::Context& ctx) { return ctx.listReaders(names); },
                                  &establishFailure);
    // Checked first, so that a context that could not be established is not reported as a failed
    // listing.
    if (!establishFailure.ok()) {
        logf("[{}] Failed to establish PC/SC context: {}", id, establishFailure.text());
        logf("[{}] PC/SC context not initialized", id);
        c.failed("Failed to establish PC/SC context: " + establishFailure.text(), establishFailure);
        return false;
    }
    // Must precede the general check, which would record having no readers as a failure.
    if (emptyIsNone && st.code == pcsc::kNoReaders) {
        names.clear();
        return true;
    }
    if (!st.ok()) {
        logf("[{}] Failed to list readers: {}", id, st.text());
        c.failed("Failed to list readers: " + st.text(), st);
        return false;
    }
    return true;
}

}  // namespace corvane::readers
