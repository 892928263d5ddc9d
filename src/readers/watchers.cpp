#include "readers/watchers.h"

#include <algorithm>
#include <mutex>

#include "common/codec.h"
#include "common/json_writer.h"
#include "readers/backend.h"
#include "readers/client.h"

namespace corvane::readers {

namespace {

struct Watcher {
    Client* client;
    Notify notify;
};

std::mutex mu;
std::vector<Watcher> watching;  // guarded by mu

}  // namespace

bool startWatching(Client* c) {
    std::lock_guard lock(mu);
    if (std::any_of(watching.begin(), watching.end(),
                    [c](const Watcher& w) { return w.client == c; }))
        return true;
    if (watching.empty() && !c->backend.startWatching(c->deviceID)) return false;
    watching.push_back({c, c->notify});
    return true;
}

void stopWatching(Client* c) {
    std::lock_guard lock(mu);
    auto it = std::find_if(watching.begin(), watching.end(),
                           [c](const Watcher& w) { return w.client == c; });
    if (it == watching.end()) return;
    watching.erase(it);
    if (watching.empty()) c->backend.stopWatching();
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
