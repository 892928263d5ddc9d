/*
 * Two text helpers of the transport: one words a client's close frame for messages, the other
 * rebuilds the handshake reply that async_write_some has captured up to its blank line. Neither
 * keeps any state.
 */
#include "connection/ws_transport.h"

#include <fmt/format.h>

#include "common/logfmt.h"

namespace corvane::connection {

namespace websocket = boost::beast::websocket;

std::string closeText(const websocket::close_reason& cr) {
    // A close frame that carried no code is shown as 1005, the number set aside for that case.
    unsigned code = cr.code == websocket::close_code::none ? 1005u : static_cast<unsigned>(cr.code);
    const char* label = nullptr;
    switch (code) {
        case 1000:
            label = "(normal)";
            break;
        case 1002:
            label = "(protocol error)";
            break;
        case 1003:
            label = "(unsupported data)";
            break;
        case 1005:
            label = "(no status)";
            break;
        case 1007:
            label = "(invalid payload data)";
            break;
        case 1008:
            label = "(policy violation)";
            break;
        case 1009:
            label = "(message too big)";
            break;
        case 1010:
            label = "(mandatory extension missing)";
            break;
        case 1011:
            label = "(internal server error)";
            break;
        default:
            break;
    }
    // A code without a label stands alone: 4000 gives "websocket: close 4000".
    std::string text = fmt::format("websocket: close {}", code);
    if (label) {
        text.push_back(' ');
        text += label;
    }
    if (!cr.reason.empty()) {
        text += ": ";
        text += logfmt::escaped(std::string_view(cr.reason.data(), cr.reason.size()));
    }
    return text;
}

std::string WsTransport::rewriteReply(const std::string& raw) {
    std::size_t eol = raw.find("\r\n");
    std::string statusLine = raw.substr(0, eol);
    if (statusLine.find(" 101 ") == std::string::npos) return raw;  // not an upgrade: leave it
    std::string accept;
    // Walks the header lines; eol + 2 steps over the status line's CRLF, and an empty line (end ==
    // pos) ends the head.
    for (std::size_t pos = eol + 2; pos < raw.size();) {
        std::size_t end = raw.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string_view line(raw.data() + pos, end - pos);
        constexpr std::string_view key = "Sec-WebSocket-Accept:";
        if (line.size() > key.size() && line.substr(0, key.size()) == key) {
            // The leading spaces go because the new reply writes its own one before the digest.
            // The header's name is matched in exactly this case.
            std::string_view v = line.substr(key.size());
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            accept.assign(v);
        }
        pos = end + 2;
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

}  // namespace corvane::connection
