#pragma once
// Test clients over real sockets: raw HTTP exchanges and a WebSocket client.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace corvane::test {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends raw bytes on a new connection and reads until the peer closes or the
// time is up; with untilReply, until one whole reply has arrived.
std::string rawExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout = 3s,
                        bool untilReply = false);

struct HttpReply {
    int status = 0;
    std::string head;  // status line and headers, as sent
    std::string body;
    std::string header(const std::string& name) const;  // first value, or ""
};
// One request with "Connection: close"; the reply split into head and body.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const Headers& headers = {});
HttpReply parseReply(const std::string& raw);

// A handshake request for /ws with the usual headers plus extra ones.
std::string upgradeRequest(const Headers& extra = {}, const std::string& method = "GET",
                           bool withDefaults = true);

// "/info" once its body holds needle (admission counts a client just after its
// handshake reply), or the last body when the time is up.
std::string infoHolding(int port, const std::string& needle,
                        std::chrono::milliseconds timeout = 2s);

// Waits until something accepts connections on 127.0.0.1:port.
bool waitListening(int port, std::chrono::milliseconds timeout = 5s);

class WsClient {
public:
    // Opens /ws; on refusal returns nullptr and leaves the reply status in *status.
    static std::unique_ptr<WsClient> connect(int port, const Headers& headers = {},
                                             int* status = nullptr);
    ~WsClient();

    void sendText(const std::string& s);
    void sendBinary(const std::string& s);
    // The next data message, or nullopt when the time is up or the connection ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = 5s);
    // Whether nothing arrives for d; what does arrive is left for read().
    bool quiet(std::chrono::milliseconds d);
    // Sends a request and returns the next message.
    std::string call(const std::string& request, std::chrono::milliseconds timeout = 5s);
    // Sends method with args (JSON text) under the next id and returns the
    // "result" member as JSON text ("<none>" when the response has none).
    // Notifications that arrive first are kept for notifications().
    std::string result(const std::string& method, const std::string& argsJson,
                       std::chrono::milliseconds timeout = 5s);
    // The next notification (a frame that is not a response), waiting if need be.
    std::optional<std::string> notification(std::chrono::milliseconds timeout = 5s);
    void close(uint16_t code, const std::string& reason = "");
    void pong();
    bool lastReadBinary() const { return binary_; }
    bool ended() const { return ended_; }
    boost::beast::websocket::close_reason closeReason() const { return ws_.reason(); }
    std::size_t pingsSeen() const { return pings_; }

private:
    WsClient();
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    bool binary_ = false;
    bool ended_ = false;
    std::size_t pings_ = 0;
    int nextId_ = 0;
    std::vector<std::string> pending_;
};

// A client frame: masked (with a fixed key) unless told otherwise; the length
// field may claim another length than the payload's.
std::string clientFrame(uint8_t first, const std::string& payload, bool masked = true,
                        int64_t lenOverride = -1);
// A close frame's payload: the code, then the reason.
std::string closePayload(uint16_t code, const std::string& reason = "");

// A WebSocket client of our own framing, for what a library would not send
// or would do by itself: it answers no ping and no close frame.
class RawWsClient {
public:
    // receiveBuffer, when given, is set before connecting: a client that
    // does not read then fills up soon.
    explicit RawWsClient(int port, const Headers& extra = {}, int receiveBuffer = 0);
    void send(const std::string& bytes);
    void frame(uint8_t first, const std::string& payload) { send(clientFrame(first, payload)); }
    struct Frame {
        uint8_t opcode = 0;
        std::string payload;
    };
    // The next frame from the service, or nullopt when none comes in time or
    // the connection ended.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 3s);
    // The code of the service's close frame (0 for one without a code), or -1
    // when none came first.
    int closeCode(std::chrono::milliseconds timeout = 3s);
    // Whether the service ends the TCP connection within timeout, reading
    // and dropping what it sends meanwhile.
    bool endedWithin(std::chrono::milliseconds timeout);
    boost::asio::ip::tcp::socket& socket() { return s_; }
    // When the handshake reply came.
    std::chrono::steady_clock::time_point admitted;

private:
    bool fill(std::size_t n, std::chrono::milliseconds timeout);
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket s_{ioc_};
    std::string in_;
    bool eof_ = false;
};

// An RPC request frame.
std::string rpc(const std::string& id, const std::string& method, const std::string& argsJson);

}  // namespace corvane::test
