#include "readers/watchers.h"

#include <algorithm>
#include <mutex>

#include "common/codec.h"
#include "common/json_writer.h"
#include "readers/backend.h"
#include "readers/reader_table.h"

namespace corvane::readers {

namespace {

struct Watcher {
    ReaderTable* table;
    Notify notify;
};

std::mutex mu;
std::vector<Watcher> watching;  // guarded by mu

}  // namespace

bool startWatching(ReaderTable* t) {
    std::lock_guard lock(mu);
    if (std::any_of(watching.begin(), watching.end(),
                    [t](const Watcher& w) { return w.table == t; }))
        return true;
    if (watching.empty() && !t->backend.startWatching(t->deviceID)) return false;
    watching.push_back({t, t->notify});
    return true;
}

void stopWatching(ReaderTable* t) {
    std::lock_guard lock(mu);
    auto it = std::find_if(watching.begin(), watching.end(),
                           [t](const Watcher& w) { return w.table == t; });
    if (it == watching.end()) return;
    watching.erase(it);
    if (watching.empty()) t->backend.stopWatching();
}

void readerEvent(const char* type, const std::string& reader, const std::vector<uint8_t>& atr) {
    std::string frame;
    json::ObjectWriter(frame)
        .str("atr", codec::base64Encode(atr))
        .str("reader", reader)
        .str("type", type)
        .close();
    // Posting only: a watcher that does not read is closed by its own
    // connection once its queue passes the bound, and holds no one up here.
    std::lock_guard lock(mu);
    for (const auto& w : watching) w.notify(frame, true);
}

}  // namespace corvane::readers
