// The floor of a real-mode request: the least that a process answering a
// WebSocket request with an APDU must spend. One blocking thread a
// connection, and nothing else: it accepts the WebSocket, reads a request,
// parses it with Boost.JSON, makes the PC/SC call on a context of its own and
// writes the answer in the service's shape
// ({"id":"…","method":"","args":null,"result":…}).
//
// ConnectToReader and ConnectToCard connect to the reader (shared, T=0 or
// T=1), as does the first SendRawCmd when neither came first; SendRawCmd
// sends its third argument, an array of byte values, and answers the
// response in base64. Aliases are not kept: a connection has one card.
// Failures answer null; other methods get the service's unknown-method error.
//
// Usage: pcsc_floor PORT [READER]   (by default the first reader listed)
// Prints one JSON object on standard output once it listens.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <PCSC/winscard.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json_line.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

std::string base64(const uint8_t* p, std::size_t n) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        const uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) |
                           (i + 2 < n ? uint32_t{p[i + 2]} : 0);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += i + 1 < n ? kAlphabet[v >> 6 & 63] : '=';
        out += i + 2 < n ? kAlphabet[v & 63] : '=';
    }
    return out;
}

// The connection's PC/SC context and card, used from its thread only.
class Card {
public:
    explicit Card(std::string reader) : reader_(std::move(reader)) {}
    ~Card() {
        if (card_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        if (context_) SCardReleaseContext(context_);
    }
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    bool connect() {
        if (card_) return true;
        if (!context_ && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) !=
                             SCARD_S_SUCCESS) {
            context_ = 0;
            return false;
        }
        if (reader_.empty()) {
            DWORD len = 0;
            if (SCardListReaders(context_, nullptr, nullptr, &len) != SCARD_S_SUCCESS) return false;
            std::string names(len, '\0');
            if (SCardListReaders(context_, nullptr, names.data(), &len) != SCARD_S_SUCCESS)
                return false;
            reader_ = names.c_str();  // the first of the list
        }
        return SCardConnect(context_, reader_.c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                            &protocol_) == SCARD_S_SUCCESS;
    }

    // Fills response; false when the card could not be had or the call failed.
    // The answer lands in a buffer made once: zeroing the largest answer's room
    // for every APDU would cost more than the rest of the request.
    bool transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& response) {
        if (!connect()) return false;
        DWORD n = MAX_BUFFER_SIZE_EXTENDED;
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
        if (SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                          received_.data(), &n) != SCARD_S_SUCCESS)
            return false;
        response.assign(received_.begin(), received_.begin() + n);
        return true;
    }

private:
    std::vector<uint8_t> received_ = std::vector<uint8_t>(MAX_BUFFER_SIZE_EXTENDED);
    std::string reader_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

// The command of SendRawCmd: args[2] as byte values.
bool commandOf(const json::array* args, std::vector<uint8_t>& out) {
    out.clear();
    if (!args || args->size() < 3 || !(*args)[2].is_array()) return false;
    for (const auto& v : (*args)[2].get_array()) {
        if (!v.is_number()) return false;
        out.push_back(static_cast<uint8_t>(v.to_number<double>()));
    }
    return !out.empty();
}

json::value answer(Card& card, std::string_view method, const json::array* args,
                   std::vector<uint8_t>& command, std::vector<uint8_t>& response, bool& known) {
    known = true;
    if (method == "SendRawCmd") {
        if (!commandOf(args, command) || !card.transmit(command, response)) return nullptr;
        return json::string(base64(response.data(), response.size()));
    }
    if (method == "ConnectToReader" || method == "ConnectToCard") return card.connect();
    known = false;
    return nullptr;
}

void serve(tcp::socket socket, std::string reader) {
    try {
        websocket::stream<tcp::socket> ws(std::move(socket));
        ws.accept();
        ws.text(true);
        beast::flat_buffer in;
        Card card(std::move(reader));
        std::vector<uint8_t> command, response;
        for (;;) {
            in.clear();
            ws.read(in);
            json::error_code ec;
            const json::value request = json::parse(
                std::string_view(static_cast<const char*>(in.cdata().data()), in.size()), ec);
            const json::object* req = ec ? nullptr : request.if_object();
            if (!req) continue;  // the service drops it too
            const json::value* id = req->if_contains("id");
            const json::value* method = req->if_contains("method");
            const json::value* args = req->if_contains("args");
            const std::string_view name =
                method && method->is_string() ? std::string_view(method->get_string()) : "";
            bool known = false;
            json::value result =
                answer(card, name, args ? args->if_array() : nullptr, command, response, known);
            json::object out;
            out["id"] = id && id->is_string() ? id->get_string() : json::string();
            out["method"] = "";
            out["args"] = nullptr;
            if (known)
                out["result"] = std::move(result);
            else
                out["error"] = "Unknown method: " + std::string(name);
            const std::string text = json::serialize(out);
            ws.write(asio::buffer(text));
        }
    } catch (const std::exception&) {
        // The client went: the card and the context go with the thread.
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return std::fprintf(stderr, "usage: %s PORT [READER]\n", argv[0]), 2;
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string reader = argc > 2 ? argv[2] : "";
    // Never run: every operation here is synchronous, on its connection's thread.
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
    corvane::bench::printLine(
        {{"port", acceptor.local_endpoint().port()}, {"threads", "one per connection"}});
    for (;;) {
        boost::system::error_code ec;
        tcp::socket s = acceptor.accept(ec);
        if (ec) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors
            continue;
        }
        s.set_option(tcp::no_delay(true), ec);
        std::thread(serve, std::move(s), reader).detach();
    }
}
