#include "vcard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "readers/card_script.h"

namespace corvane::test {

namespace {
bool readFull(int fd, uint8_t* p, std::size_t n) {
    // A read may bring fewer bytes than asked for, so it goes on until n have come. End of stream
    // and errors both give false, which ends loop.
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        // The reader driver writes a length and its payload in two sends: an
        // ACK held back here would stall the second one by 40 ms (Nagle).
        int one = 1;
        // Linux may leave quick-ACK mode by itself, hence the call after each read.
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool sendMessage(int fd, const Bytes& b) {
    // The length goes first, high byte first: 258 bytes are announced as 01 02. One buffer keeps
    // length and payload in a single send.
    Bytes out{static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size() & 0xFF)};
    out.insert(out.end(), b.begin(), b.end());
    // Without MSG_NOSIGNAL, a reader that has hung up would end the test process with SIGPIPE.
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
}
}  // namespace

VirtualCard::VirtualCard(int port) : port_(port) {
    responder_ = [](const Bytes&) { return Bytes{0x90, 0x00}; };
}

VirtualCard::~VirtualCard() {
    remove();
}

bool VirtualCard::insert(std::chrono::milliseconds timeout) {
    // The old thread must be joined before thread_ is assigned again, or std::thread would
    // terminate the program. It also leaves nobody else changing the flags reset below.
    remove();
    powered_ = false;
    powerOn_ = false;
    resets_ = 0;
    powerDowns_ = 0;
    auto until = std::chrono::steady_clock::now() + timeout;
    int fd = -1;
    while (std::chrono::steady_clock::now() < until) {
        // Each attempt takes a new socket, since one whose connect failed is not reliably usable
        // again.
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    thread_ = std::thread([this, fd] { loop(fd); });
    // The reader polls for a card every 400 ms, then powers it up and reads
    // its ATR: only then does the service see it as present.
    while (!powered_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // powered_ turns true as soon as the ATR is sent; this leaves the reader a moment to take it
    // in.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // False here can also mean connected but not powered up in time: the thread and connection
    // then stay until remove.
    return powered_;
}

void VirtualCard::remove(bool settle) {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown wakes loop from a blocked read. Closing comes after the join, so that loop
        // cannot use a descriptor number already given to something else.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
        fd_ = -1;
        // The reader notices at its next poll.
        if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
}

bool VirtualCard::answerFrom(const std::string& scriptText, const std::string& card,
                             const std::string& reader, std::string& err) {
    namespace script = readers::script;
    script::Loaded loaded = script::parse(scriptText, "card script");
    if (!loaded.script) {
        err = loaded.error;
        return false;
    }
    const script::CardDef* def = loaded.script->card(card);
    if (!def) {
        err = "no card named " + card;
        return false;
    }
    std::lock_guard lock(m_);
    script_ = loaded.script;
    model_ = std::make_shared<script::CardState>(*def);
    atr = def->atr;
    leaveAt_.clear();
    for (const auto& f : script_->faults)
        if (f.reader == reader && f.call == script::FaultableCall::Transmit && f.removeCard)
            leaveAt_.push_back(f.nth);
    exchanges_ = 0;
    responder_ = [model = model_](const Bytes& apdu) {
        Bytes out;
        model->answer(apdu, out);
        return out;
    };
    return true;
}

void VirtualCard::setResponder(std::function<Bytes(const Bytes&)> f) {
    std::lock_guard lock(m_);
    responder_ = std::move(f);
}

std::vector<Bytes> VirtualCard::commands() {
    // Returns a copy, as loop may append while the caller looks through it.
    std::lock_guard lock(m_);
    return commands_;
}

void VirtualCard::clearCommands() {
    std::lock_guard lock(m_);
    commands_.clear();
}

void VirtualCard::loop(int fd) {
    for (;;) {
        uint8_t len[2];
        if (!readFull(fd, len, 2)) return;
        Bytes msg(static_cast<std::size_t>(len[0]) << 8 | len[1]);
        if (!readFull(fd, msg.data(), msg.size())) return;
        if (msg.size() == 1) {
            if (msg[0] == 0x00) ++powerDowns_;
            if (msg[0] == 0x02) ++resets_;
            // All three codes put the scripted card back to its start, even if setResponder has
            // since replaced the answers.
            if (msg[0] == 0x00 || msg[0] == 0x01 || msg[0] == 0x02) {
                std::lock_guard lock(m_);
                if (model_) model_->reset();
            }
            if (msg[0] == 0x04) {
                if (!sendMessage(fd, atr)) return;
                if (powerOn_) powered_ = true;
            } else if (msg[0] == 0x01 || msg[0] == 0x02) {
                powerOn_ = true;
            }
            continue;  // power on, power off and reset need no answer
        }
        Bytes resp;
        {
            std::lock_guard lock(m_);
            commands_.push_back(msg);
            ++exchanges_;
            // The command is already recorded, though it gets no answer. The descriptor stays open
            // for remove to close.
            if (std::find(leaveAt_.begin(), leaveAt_.end(), exchanges_) != leaveAt_.end()) {
                // Taken out while the reader waits for its answer.
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            // Runs with m_ held, so a responder must not call setResponder, commands or
            // clearCommands: it would wait for itself.
            resp = responder_(msg);
        }
        // Sleeps outside the lock, so that a test can read the commands during a slow answer.
        if (int d = delayMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        if (!sendMessage(fd, resp)) return;
    }
}

}  // namespace corvane::test
