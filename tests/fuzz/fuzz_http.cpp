// An HTTP request read from memory, then what the front does with it: path
// cleaning, the token check, the origin policy and the handshake checks.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "connection/ws_transport.h"
#include "http/admission.h"
#include "http/router.h"
#include "http/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace bhttp = boost::beast::http;
    static const corvane::Settings settings = [] {
        corvane::Settings s;
        s.token = "t";
        s.allowedOrigins = {"https://app.example"};
        return s;
    }();
    // The parser under the server's own limits: whatever the bytes, it
    // answers with an error, never with an exception.
    bhttp::request_parser<bhttp::buffer_body> parser;
    corvane::http::limitRequest(parser, settings.limits);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (!ec && parser.is_header_done() &&
        !corvane::http::headerLinesWithinLimit(parser.get().base(), settings.limits))
        return 0;
    if ((ec && ec != bhttp::error::need_buffer) || !parser.is_header_done()) {
        // The handshake reply rewriting sees any bytes too.
        corvane::connection::WsTransport::rewriteReply(
            std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    const corvane::http::Request req(parser.get().base());
    std::string target(req.target());
    std::string clean = corvane::http::cleanPath(target);
    if (clean.empty() || clean[0] != '/') __builtin_trap();
    if (corvane::http::cleanPath(clean) != clean) __builtin_trap();
    corvane::http::ValidateAuth(req, settings);
    corvane::http::checkHandshake(req, settings);
    if (auto it = req.find(bhttp::field::origin); it != req.end())
        corvane::http::originAllowed(std::string(it->value()), settings);
    return 0;
}
