#include "http/status.h"

#include "common/json_writer.h"
#include "connection/hub.h"

namespace corvane::http {

std::string healthBody() {
    return "{\"status\":\"ok\"}\n";
}

std::string infoBody(const Settings& settings) {
    std::string out;
    json::ObjectWriter w(out);
    w.integer("clientCount", connection::hub.count())
        .boolean("ephemeral", settings.ephemeral)
        .boolean("hasAuth", !settings.token.empty())
        .str("mode", settings.mock ? "mock" : "pc/sc")
        .integer("readerIndex", settings.readerIndex)
        .str("status", "ok")
        .close();
    out.push_back('\n');
    return out;
}

Response HandleHealth(const Request& req) {
    return makeResponse(req, bhttp::status::ok, "application/json", healthBody());
}

Response HandleInfo(const Request& req, const Settings& settings) {
    return makeResponse(req, bhttp::status::ok, "application/json", infoBody(settings));
}

}  // namespace corvane::http
