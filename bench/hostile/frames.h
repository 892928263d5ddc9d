#pragma once
// WebSocket by hand, so that frames can be cut and held as a scenario likes:
// large requests masked once for every connection, what the service sends cut
// into frames, and a client on top of both.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net.h"
#include "ws_client.h"

namespace corvane::hostile {

// The head of a masked client frame of len bytes, and the payload masked to
// go with it (offset: where in the payload p starts).
std::string frameHead(uint8_t opcode, bool fin, uint64_t len);
void maskBytes(char* p, std::size_t n, std::size_t offset = 0);

// A small frame, masked (the tests' clientFrame).
std::string frame(uint8_t opcode, bool fin, std::string_view payload);

// A text request of exactly size bytes, masked once for every connection
// that sends it: prefix, fill up to keep bytes, and suffix when keep reaches
// size.
struct BigMessage {
    std::string head;
    std::string payload;
};
BigMessage bigMessage(std::string prefix, char fill, std::string suffix, std::size_t size,
                      std::size_t keep);
// The same for a payload made by the caller.
BigMessage bigMessage(std::string payload);

struct Frame {
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
    // A close frame's code; 1005 when it carries none.
    unsigned closeCode() const;
};

// What the service has sent, cut into frames.
class FrameReader {
public:
    asio::mutable_buffer prepare(std::size_t n);
    void commit(std::size_t n) { end_ += n; }
    void append(std::string_view s);
    bool next(Frame& f);

private:
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// A WebSocket client of our own: it answers nothing by itself.
struct Ws {
    Ws(const asio::any_io_executor& ex, tcp::endpoint to) : sock(ex), to(std::move(to)) {}
    tcp::socket sock;
    tcp::endpoint to;
    test::Headers headers;  // added to the upgrade request
    FrameReader in;
    std::size_t pings = 0;

    // Connects and upgrades; "" on success, else what went wrong.
    awaitable<std::string> open();
    awaitable<error_code> write(std::string_view bytes);
    awaitable<error_code> send(const std::string& text);
    // The next message (data frames joined) or close frame; pings are counted.
    awaitable<error_code> next(Frame& out);
    void close();
};

// The "result" member of an answer as JSON text; "none" without one.
std::string resultOf(const std::string& answer);
// What a connection got for a request: "answer RESULT", "close CODE" or how
// it ended.
std::string outcome(error_code ec, const Frame& f);

}  // namespace corvane::hostile
