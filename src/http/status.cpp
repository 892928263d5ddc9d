#include "http/status.h"

#include "common/json_writer.h"
#include "connection/hub.h"
#include "http/admission.h"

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
        .str("mode", settings.mock() ? "mock" : "pc/sc")
        .integer("readerIndex", settings.readerIndex)
        .str("status", "ok")
        .close();
    out.push_back('\n');
    return out;
}

Response HandleHealth(const Request& req, const Settings& settings, const consent::Gate* gate) {
    Response res = makeResponse(req, bhttp::status::ok, "application/json", healthBody());
    auto origin = req.find(bhttp::field::origin);
    if (origin == req.end()) return res;
    const std::string_view o(origin->value().data(), origin->value().size());
    if (!originAllowed(o, settings)) {
        const auto key = normalOrigin(o);
        if (!gate || !key) return res;
        if (!gate->granted(*key)) {
            // A page the user denied may know it, and when it is asked again;
            // one not answered yet learns nothing.
            const auto left = gate->deniedFor(*key);
            if (!left) return res;
            res.set(kDeniedHeader, std::to_string(left->count()));
            res.set(bhttp::field::access_control_expose_headers, kDeniedHeader);
        }
    }
    res.set(bhttp::field::access_control_allow_origin, o);
    // A cache must not hand this answer to a page of another origin.
    res.set(bhttp::field::vary, "Origin");
    return res;
}

Response HandleInfo(const Request& req, const Settings& settings) {
    return makeResponse(req, bhttp::status::ok, "application/json", infoBody(settings));
}

}  // namespace corvane::http
