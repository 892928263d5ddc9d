#include "connection/ws_transport.h"

namespace corvane::connection {

std::string WsTransport::rewriteReply(const std::string& raw) {
    std::size_t eol = raw.find("\r\n");
    std::string statusLine = raw.substr(0, eol);
    if (statusLine.find(" 101 ") == std::string::npos) return raw;  // not an upgrade: leave it
    std::string accept;
    for (std::size_t pos = eol + 2; pos < raw.size();) {
        std::size_t end = raw.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string_view line(raw.data() + pos, end - pos);
        constexpr std::string_view key = "Sec-WebSocket-Accept:";
        if (line.size() > key.size() && line.substr(0, key.size()) == key) {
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
