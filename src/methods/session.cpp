#include "methods/session.h"

#include "readers/backend.h"
#include "readers/client.h"
#include "readers/scard.h"

namespace corvane::methods {

using readers::Runs;

Turn turnOf(const readers::Client& c, const MethodRow* row) {
    if (!row) return Turn::InOrder;
    switch (row->runs) {
        case Runs::OnArrival:
            return Turn::OnArrival;
        case Runs::Context:
            // Where the backend runs a context's calls on the context's own
            // thread, the calls of one context keep their order there.
            return c.backend.atOnce(c, Runs::Context) ? Turn::InOrder : Turn::Beside;
        default:
            return Turn::InOrder;
    }
}

rpc::Result tooManyBeside(const MethodRow&, std::size_t bound) {
    // Only the SCard methods' calls go beside.
    return readers::scardTooManyCalls(bound);
}

std::shared_ptr<readers::Client> makeClient(const Settings& settings, std::string deviceID,
                                            boost::asio::any_io_executor executor, Notify notify,
                                            bool ownsContext, const std::string& page) {
    return readers::makeClient(settings, std::move(deviceID), std::move(executor),
                               std::move(notify), ownsContext, page);
}

LogQuota& logQuota(readers::Client& c) {
    return c.logQuota;
}

void cancelWait(readers::Client& c) {
    c.cancelWait();
}

void closeClient(readers::Client& c) {
    c.close();
}

}  // namespace corvane::methods
