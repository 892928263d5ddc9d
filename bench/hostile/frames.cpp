#include "frames.h"

#include <cstring>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "ws_client.h"

namespace corvane::hostile {

namespace {
// frameHead writes this key and maskBytes applies it, so the two must stay in step.
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
}  // namespace

// offset is the position of p within the whole payload, which lets a message be masked in pieces:
// a piece starting at byte 6 begins with kMask[2]. A second call with the same offset undoes the
// first.
void maskBytes(char* p, std::size_t n, std::size_t offset) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kMask[(offset + i) & 3]);
}

// The length takes the shortest form, big-endian, with the mask bit set in the second byte. A
// final text frame of 300 bytes starts 81 FE 01 2C, followed by the key.
std::string frameHead(uint8_t opcode, bool fin, uint64_t len) {
    std::string h;
    h.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (len < 126) {
        h.push_back(static_cast<char>(0x80 | len));
    } else if (len <= 0xFFFF) {
        h.push_back(static_cast<char>(0x80 | 126));
        h.push_back(static_cast<char>(len >> 8));
        h.push_back(static_cast<char>(len & 0xFF));
    } else {
        h.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    }
    h.append(reinterpret_cast<const char*>(kMask), 4);
    return h;
}

std::string frame(uint8_t opcode, bool fin, std::string_view payload) {
    return test::clientFrame(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode), std::string(payload));
}

// The head announces size, but only about keep bytes are built. With size 1000, a suffix of 2 and
// keep 100, the payload has 100 bytes and no suffix; with keep 1000 it is 998 plus the suffix.
// size must not be below the suffix length. Bytes sent later must be masked with their offset in
// the whole payload.
BigMessage bigMessage(std::string prefix, char fill, std::string suffix, std::size_t size,
                      std::size_t keep) {
    BigMessage m;
    m.head = frameHead(0x1, true, size);
    m.payload = std::move(prefix);
    m.payload.resize(std::min(keep, size - suffix.size()), fill);
    if (keep >= size) m.payload += suffix;
    maskBytes(m.payload.data(), m.payload.size());
    return m;
}

BigMessage bigMessage(std::string payload) {
    // Braces evaluate left to right, so the size is read before the payload is moved away.
    BigMessage m{frameHead(0x1, true, payload.size()), std::move(payload)};
    maskBytes(m.payload.data(), m.payload.size());
    return m;
}

unsigned Frame::closeCode() const {
    // 1005 is the reserved code for a close frame without a status. Otherwise the code is
    // big-endian: 03 E8 gives 1000.
    if (payload.size() < 2) return 1005;
    return static_cast<unsigned>(static_cast<uint8_t>(payload[0])) << 8 |
           static_cast<uint8_t>(payload[1]);
}

// Returns room for n bytes behind the unread ones, which count only after commit. Unread bytes are
// moved to the front before the buffer is grown. Either step makes an earlier prepare's pointer
// stale.
asio::mutable_buffer FrameReader::prepare(std::size_t n) {
    if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
    if (begin_ > 0 && end_ + n > buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ + n > buf_.size()) buf_.resize(end_ + n);
    return asio::buffer(buf_.data() + end_, n);
}

void FrameReader::append(std::string_view s) {
    auto b = prepare(s.size());
    std::memcpy(b.data(), s.data(), s.size());
    commit(s.size());
}

// Consumes nothing until the whole frame is there, so after false the caller can add bytes and
// call again.
bool FrameReader::next(Frame& f) {
    const std::size_t have = end_ - begin_;
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + begin_);
    if (have < 2) return false;
    std::size_t head = 2;
    uint64_t len = p[1] & 0x7F;
    if (len == 126) {
        if (have < 4) return false;
        len = static_cast<uint64_t>(p[2]) << 8 | p[3];
        head = 4;
    } else if (len == 127) {
        if (have < 10) return false;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        head = 10;
    }
    const bool masked = p[1] & 0x80;
    // The key is the last four bytes of the head, hence p[head - 4 + ...] below.
    if (masked) head += 4;
    if (have < head + len) return false;
    f.fin = p[0] & 0x80;
    f.opcode = p[0] & 0x0F;
    f.payload.assign(buf_.data() + begin_ + head, len);
    if (masked)
        for (std::size_t i = 0; i < len; ++i)
            f.payload[i] = static_cast<char>(f.payload[i] ^ p[head - 4 + (i & 3)]);
    begin_ += head + len;
    return true;
}

awaitable<std::string> Ws::open() {
    auto [ec] = co_await sock.async_connect(to, tok);
    if (ec) co_return "connect " + endName(ec);
    sock.set_option(tcp::no_delay(true), ec);
    const std::string req = test::upgradeRequest(headers);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), tok);
    if (wec) co_return "write " + endName(wec);
    std::string head;
    auto [rec, rn] =
        co_await asio::async_read_until(sock, asio::dynamic_buffer(head, 65536), "\r\n\r\n", tok);
    if (rec) co_return "handshake " + endName(rec);
    if (head.rfind("HTTP/1.1 101", 0) != 0) co_return "status " + head.substr(0, head.find("\r\n"));
    in.append(std::string_view(head).substr(rn));
    co_return "";
}

awaitable<error_code> Ws::write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), tok);
    co_return ec;
}

awaitable<error_code> Ws::send(const std::string& text) {
    // write only takes a view, so the frame is kept in this coroutine until the write is done.
    const std::string f = frame(0x1, true, text);
    co_return co_await write(f);
}

awaitable<error_code> Ws::next(Frame& out) {
    std::string msg;
    uint8_t op = 0;
    for (;;) {
        Frame f;
        while (!in.next(f)) {
            auto [ec, n] = co_await sock.async_read_some(in.prepare(65536), tok);
            in.commit(n);
            if (ec) co_return ec;
        }
        // Control frames may arrive between fragments, so msg and op are left as they are.
        if (f.opcode == 0x9) {
            ++pings;
            continue;
        }
        if (f.opcode == 0xA) continue;
        // A close frame is returned without an error, and callers tell it by opcode 8. Fragments
        // gathered so far are dropped.
        if (f.opcode == 0x8) {
            out = std::move(f);
            co_return error_code{};
        }
        // Continuation frames have opcode 0, so the message keeps the type of its first fragment.
        if (f.opcode != 0) op = f.opcode;
        msg += f.payload;
        if (f.fin) {
            out.opcode = op;
            out.fin = true;
            out.payload = std::move(msg);
            co_return error_code{};
        }
    }
}

void Ws::close() {
    // Errors are ignored, as the peer may already be gone. No close frame is sent.
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
}

// A text search, not a parse: it expects result to be the last member and drops one closing brace,
// so {"result":true} gives "true".
std::string resultOf(const std::string& answer) {
    const std::size_t at = answer.find("\"result\":");
    if (at == std::string::npos) return "none";
    std::string r = answer.substr(at + 9);
    if (!r.empty() && r.back() == '}') r.pop_back();
    return r;
}

std::string outcome(error_code ec, const Frame& f) {
    // The error comes first because f may not have been filled in that case.
    if (ec) return endName(ec);
    if (f.opcode == 0x8) return "close " + std::to_string(f.closeCode());
    return "answer " + resultOf(f.payload).substr(0, 40);
}

}  // namespace corvane::hostile
