#include "http/status.h"

#include "common/json_writer.h"
#include "connection/hub.h"

namespace corvane::http {

using connection::hub;

std::string healthBody() {
    return "{\"status\":\"ok\"}\n";
}

std::string infoBody() {
    std::string out;
    json::ObjectWriter w(out);
    w.integer("clientCount", hub.clients())
        .boolean("ephemeral", hub.ephemeral)
        .boolean("hasAuth", !hub.authToken.empty())
        .str("mode", hub.mockMode ? "mock" : "pc/sc")
        .integer("readerIndex", hub.readerIndex)
        .str("status", "ok")
        .close();
    out.push_back('\n');
    return out;
}

Response HandleHealth(const Request& req) {
    return makeResponse(req, bhttp::status::ok, "application/json", healthBody());
}

Response HandleInfo(const Request& req) {
    return makeResponse(req, bhttp::status::ok, "application/json", infoBody());
}

}  // namespace corvane::http
