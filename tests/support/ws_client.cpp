#include "ws_client.h"

#include <poll.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
tcp::endpoint local(int port) {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}
}  // namespace

namespace {
// True once out holds a whole reply: the head, and the body its length names.
bool replyComplete(const std::string& out) {
    std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    HttpReply r = parseReply(out);
    std::string len = r.header("Content-Length");
    // With no length given, only a 101 is complete at its head; other replies are read until the
    // peer closes or time runs out.
    if (len.empty()) return r.status == 101;
    // A reply that announces "close" is not taken as complete, so rawExchange waits for the
    // connection to end.
    return r.body.size() >= std::stoul(len) && r.header("Connection") != "close";
}
}  // namespace

std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout,
                        bool untilReply) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect(local(port), ec);
    if (ec) return {};
    // A write error is not the end: the peer may have answered before taking all the bytes, and
    // that answer is still read.
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    char buf[4096];
    // The handlers use these locals by reference and run only within run_for below. A read still
    // pending at the timeout is dropped with the io_context, its handler uncalled.
    std::function<void()> readMore = [&] {
        s.async_read_some(asio::buffer(buf), [&](error_code rec, std::size_t n) {
            out.append(buf, n);
            if (untilReply && replyComplete(out)) return;
            if (!rec) readMore();
        });
    };
    readMore();
    // Returns early once no read is pending, that is after a whole reply or the end of the stream.
    ioc.run_for(timeout);
    return out;
}

std::string infoHolding(int port, const std::string& needle, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::string body;
    // Asks at least once, even with a zero timeout. The time is checked between requests, so a
    // slow one can overrun it.
    do {
        body = httpRequest(port, "GET", "/info").body;
        if (body.find(needle) != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return body;
}

bool waitListening(int port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        asio::io_context ioc;
        tcp::socket s(ioc);
        error_code ec;
        s.connect(local(port), ec);
        if (!ec) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

std::string HttpReply::header(const std::string& name) const {
    // Starting at the first line break skips the status line.
    std::size_t pos = head.find("\r\n");
    // parseReply leaves a line break at the end of head; the size check stops there.
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t end = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, end - pos - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos && beast::iequals(line.substr(0, colon), name)) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            return v;
        }
        pos = end;
    }
    return {};
}

HttpReply parseReply(const std::string& raw) {
    HttpReply r;
    std::size_t end = raw.find("\r\n\r\n");
    // head keeps the line break of its last header; body starts after the blank line. Without a
    // blank line, everything is head.
    r.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code stands at index 9. A reply too short to hold one keeps status
    // 0.
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    return r;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const Headers& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // Asking the service to close is what normally ends rawExchange before its 3 seconds.
    req += "Connection: close\r\n\r\n";
    return parseReply(rawExchange(port, req, 3s));
}

std::string upgradeRequest(const Headers& extra, const std::string& method, bool withDefaults) {
    std::string req = method + " /ws HTTP/1.1\r\nHost: localhost\r\n";
    if (withDefaults) {
        req +=
            "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    // Extra headers are added, not substituted: one that repeats a default name is sent twice. To
    // replace a default, turn withDefaults off.
    for (const auto& [k, v] : extra) req += k + ": " + v + "\r\n";
    return req + "\r\n";
}

WsClient::WsClient() : ws_(ioc_) {}
WsClient::~WsClient() {
    error_code ec;
    // Drops the TCP connection without a closing handshake; the error is ignored, as a destructor
    // should not throw.
    ws_.next_layer().close(ec);
}

std::unique_ptr<WsClient> WsClient::connect(int port, const Headers& headers, int* status) {
    // The constructor is private, so make_unique could not call it.
    auto c = std::unique_ptr<WsClient>(new WsClient);
    error_code ec;
    c->ws_.next_layer().connect(local(port), ec);
    if (ec) return nullptr;
    // Beast calls this while building the handshake request, so it must be set before handshake.
    // set replaces a field of the same name.
    c->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [k, v] : headers) req.set(k, v);
    }));
    websocket::response_type res;
    c->ws_.handshake(res, "localhost", "/ws", ec);
    // Stored before the error check, so that a refusal still reports its status. When the TCP
    // connection fails, *status is left untouched.
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
    // The raw pointer stays good because the client lives on the heap and owns the stream. Beast
    // handles control frames while reading, so pings_ grows only during a read.
    c->ws_.control_callback([raw = c.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++raw->pings_;
    });
    return c;
}

// A client whose stream has ended sends nothing; its next read answers
// nothing, so that a test sees a failed check rather than an exception.
void WsClient::sendText(const std::string& s) {
    if (ended_) return;
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(s), ec);
    if (ec) ended_ = true;
}

void WsClient::sendBinary(const std::string& s) {
    if (ended_) return;
    error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(s), ec);
    ws_.text(true);
    if (ec) ended_ = true;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (ended_) return std::nullopt;
    beast::flat_buffer buf;
    std::optional<std::string> out;
    bool done = false;
    ws_.async_read(buf, [&](error_code ec, std::size_t) {
        done = true;
        if (ec) {
            ended_ = true;
            return;
        }
        binary_ = ws_.got_binary();
        out = beast::buffers_to_string(buf.data());
    });
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
        // Abandon the read: the stream cannot be used afterwards.
        error_code ec;
        // The handler refers to buf, out and done on this stack, so it has to finish before the
        // function returns. Cancelling makes it run with an error.
        ws_.next_layer().cancel(ec);
        ioc_.restart();
        ioc_.run_for(1s);
        ended_ = true;
    }
    return out;
}

bool WsClient::quiet(std::chrono::milliseconds d) {
    // poll takes nothing from the socket, so the bytes stay for the next read. A closed connection
    // also counts as readable, hence as not quiet.
    pollfd p{ws_.next_layer().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(d.count())) == 0;
}

std::string WsClient::call(const std::string& request, std::chrono::milliseconds timeout) {
    sendText(request);
    return read(timeout).value_or("<no answer>");
}

std::string WsClient::result(const std::string& method, const std::string& argsJson,
                             std::chrono::milliseconds timeout) {
    const std::string id = "r" + std::to_string(nextId_++);
    sendText(rpc(id, method, argsJson));
    // Responses are matched as text, so the members must come in this order, with an empty method
    // and null args. The first call expects the id "r0".
    const std::string head = "{\"id\":\"" + id + "\",\"method\":\"\",\"args\":null";
    for (;;) {
        auto frame = read(timeout);
        if (!frame) return "<no answer>";
        // A frame that does not begin with an id is a notification. Each further read gets the
        // full timeout again, so the whole wait can be longer.
        if (frame->rfind("{\"id\":", 0) != 0) {
            pending_.push_back(*frame);
            continue;
        }
        // A response to another id ends the call rather than being skipped.
        if (frame->rfind(head, 0) != 0) return "<unexpected " + *frame + ">";
        std::string rest = frame->substr(head.size());
        if (rest == "}") return "<none>";
        // The prefix is 10 characters and the closing brace one more: for a rest of
        // ,"result":true} that is 15 - 11 = 4, leaving "true".
        if (rest.rfind(",\"result\":", 0) == 0) return rest.substr(10, rest.size() - 11);
        return "<unexpected " + *frame + ">";
    }
}

std::optional<std::string> WsClient::notification(std::chrono::milliseconds timeout) {
    // Kept notifications come first, oldest first, and are still handed out after the stream has
    // ended.
    if (!pending_.empty()) {
        std::string n = pending_.front();
        pending_.erase(pending_.begin());
        return n;
    }
    return read(timeout);
}

void WsClient::close(uint16_t code, const std::string& reason) {
    error_code ec;
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = reason;
    ws_.close(cr, ec);
}

void WsClient::pong() {
    // Unlike the sends above, this form throws when the write fails.
    ws_.pong({});
}

std::string clientFrame(uint8_t first, const std::string& payload, bool masked,
                        int64_t lenOverride) {
    std::string f(1, static_cast<char>(first));
    // Only the length field changes; the whole payload is still sent. Zero is a valid claim, so
    // only a negative value means no override.
    const uint64_t len = lenOverride >= 0 ? static_cast<uint64_t>(lenOverride) : payload.size();
    const uint8_t mask = masked ? 0x80 : 0;
    // Up to 125 the length fits in this byte; up to 65535 it is 126 and two bytes, beyond that 127
    // and eight. 300 gives 126, 01, 2C, with the mask bit set on the first.
    if (len < 126) {
        f.push_back(static_cast<char>(mask | len));
    } else if (len < 65536) {
        f.push_back(static_cast<char>(mask | 126));
        f.push_back(static_cast<char>(len >> 8));
        f.push_back(static_cast<char>(len & 0xFF));
    } else {
        f.push_back(static_cast<char>(mask | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    f.reserve(f.size() + payload.size());
    // Each payload byte is XORed with the key byte at its index modulo 4, so the fifth uses the
    // first key byte again.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
    return f;
}

std::string closePayload(uint16_t code, const std::string& reason) {
    // High byte first: 1000 becomes 03 E8.
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return p + reason;
}

RawWsClient::RawWsClient(int port, const Headers& extra, int receiveBuffer) {
    // The option needs an open socket, and it comes before connecting because the receive window
    // offered to the peer depends on it.
    if (receiveBuffer > 0) {
        s_.open(tcp::v4());
        s_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    // The calls here take no error code, so a failed connection or handshake read throws out of
    // the constructor.
    s_.connect(local(port));
    asio::write(s_, asio::buffer(upgradeRequest(extra)));
    asio::streambuf head;
    // read_until may read past the blank line; n counts only the bytes up to its end.
    const std::size_t n = asio::read_until(s_, head, "\r\n\r\n");
    std::string all(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    in_ = all.substr(n);  // frames that came with the reply
    admitted = std::chrono::steady_clock::now();
}

void RawWsClient::send(const std::string& bytes) {
    asio::write(s_, asio::buffer(bytes));
}

bool RawWsClient::fill(std::size_t n, std::chrono::milliseconds timeout) {
    if (in_.size() >= n) return true;
    if (eof_) return false;
    char buf[65536];
    bool done = false;
    std::function<void()> more = [&] {
        s_.async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t got) {
            in_.append(buf, got);
            if (ec) {
                // An abort comes from the cancel below, not from the peer, so after a timeout eof_
                // stays false and a later call can read on.
                if (ec != asio::error::operation_aborted) eof_ = true;
                done = true;
            } else if (in_.size() >= n) {
                done = true;
            } else {
                more();
            }
        });
    };
    more();
    ioc_.restart();
    ioc_.run_for(timeout);
    if (!done) {
        error_code ec;
        s_.cancel(ec);
        ioc_.restart();
        // The read still refers to buf and done on this stack. Once cancelled it is the only work
        // left, so run returns when its handler has finished.
        ioc_.run();
    }
    return in_.size() >= n;
}

std::optional<RawWsClient::Frame> RawWsClient::next(std::chrono::milliseconds timeout) {
    // Bytes leave in_ only once the whole frame is there, so a timeout halfway loses nothing and
    // the next call starts at the same header. Each of the three fills gets the full timeout.
    if (!fill(2, timeout)) return std::nullopt;
    const auto b1 = static_cast<uint8_t>(in_[1]);
    std::size_t head = 2;
    uint64_t len = b1 & 0x7F;
    if (len == 126) head = 4;
    if (len == 127) head = 10;
    if (!fill(head, timeout)) return std::nullopt;
    // Here the seven bits only gave the size of the length field: 126, 01, 2C makes head 4 and len
    // 300.
    if (len >= 126) {
        len = 0;
        for (std::size_t i = 2; i < head; ++i) len = (len << 8) | static_cast<uint8_t>(in_[i]);
    }
    if (!fill(head + len, timeout)) return std::nullopt;
    // Only the opcode is kept, so the parts of a fragmented message come out as separate frames.
    Frame f{static_cast<uint8_t>(in_[0] & 0x0F), in_.substr(head, len)};
    in_.erase(0, head + len);
    return f;
}

int RawWsClient::closeCode(std::chrono::milliseconds timeout) {
    auto f = next(timeout);
    // Another kind of frame arriving first also gives -1, and it has been consumed.
    if (!f || f->opcode != 0x8) return -1;
    if (f->payload.size() < 2) return 0;
    // Without the casts a byte such as E8 could be negative where char is signed, and would spoil
    // the high bits. 03 E8 gives 1000.
    return (static_cast<uint8_t>(f->payload[0]) << 8) | static_cast<uint8_t>(f->payload[1]);
}

bool RawWsClient::endedWithin(std::chrono::milliseconds timeout) {
    in_.clear();
    // No buffer reaches this size, so fill stops only at the end of the stream or the timeout.
    fill(static_cast<std::size_t>(-1), timeout);
    return eof_;
}

std::string rpc(const std::string& id, const std::string& method, const std::string& argsJson) {
    // id and method are inserted without escaping, and argsJson must already be JSON: "r0", "m"
    // and [1] give {"id":"r0","method":"m","args":[1]}.
    return "{\"id\":\"" + id + "\",\"method\":\"" + method + "\",\"args\":" + argsJson + "}";
}

}  // namespace corvane::test
