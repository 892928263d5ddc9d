// Hostile clients: one scenario a run against a running service, which is
// measured from outside (/proc/PID: VmRSS, VmHWM, descriptors, threads).
//
//   hostile MODE --port P --pid PID [--log FILE] [--pcscd-pid N --card-port N] [--count N]
//
// MODE is one of header, contexts, headers-held, frames-held, zeros,
// pong-fragments, idle-http, jobs, large-neighbour, log-injection (see the
// function of each below). contexts needs the service in real mode on the
// test pcscd, and runs in pcscd's mount namespace: it puts our virtual card in
// reader 0 itself (--card-port) and opens a PC/SC context of its own. --log is
// the file the service's standard error goes to. --count changes the number
// of connections of contexts, headers-held, frames-held and idle-http.
//
// Prints one line of key=value pairs on standard output (values hold no
// spaces); progress goes to standard error. Every wait is bounded.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "procfs.h"
#include "vcard.h"
#include "ws_client.h"

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// With this completion token an awaited operation hands back its error_code in a tuple and does
// not throw. A refused or reset connection thus becomes a figure in the report, where an exception
// would end the coroutine.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMiB = 1024 * 1024;

// Filled once by main before a scenario starts and only read afterwards, so the threads of a
// scenario use it without a lock.
struct Args {
    int port = 0;
    pid_t pid = 0;
    std::string log;
    pid_t pcscdPid = 0;
    int cardPort = 0;
    // Zero means that the scenario's own default number of connections applies.
    int count = 0;
};
Args args;

void say(const std::string& s) {
    std::fprintf(stderr, "  %s\n", s.c_str());
    std::fflush(stderr);
}

// Clock is the steady clock, so a change of the wall clock during a run does not bend the measured
// times.
double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string fixed(double v, int prec = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", prec, v);
    return b;
}

// A value for key=value: spaces become '_', other controls <0xNN> (so that
// they differ from a "\x1b" the service wrote as text).
std::string token(std::string_view s) {
    // Works byte by byte: "a b" gives a_b and a raw escape byte gives <0x1b>. An empty value
    // becomes "-", because the output is split at spaces and a reader using %s needs at least one
    // character.
    std::string out;
    for (unsigned char c : s) {
        if (c == ' ') {
            out.push_back('_');
        } else if (c < 0x20 || c == 0x7f) {
            // The longest result is six characters and the terminating zero, which fits the eight
            // bytes.
            char b[8];
            std::snprintf(b, sizeof b, "<0x%02x>", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out.empty() ? "-" : out;
}

// The figures of a run, in the order they were added.
struct Report {
    // A vector of pairs and not a map: it keeps the order of the calls, and a key added twice is
    // printed twice. There is no lock, so add must not run on two threads at once; scenarios that
    // call it from a loop thread do so inside Loop::run, while the main thread waits.
    std::vector<std::pair<std::string, std::string>> kv;
    void add(const std::string& k, const std::string& v) { kv.emplace_back(k, v); }
    void add(const std::string& k, long v) { add(k, std::to_string(v)); }
    void add(const std::string& k, int v) { add(k, std::to_string(v)); }
    void add(const std::string& k, std::size_t v) { add(k, std::to_string(v)); }
    void print() const {
        std::string line;
        // Values pass through token here, so callers may add raw text. Keys are printed as they
        // are and must hold neither spaces nor "=".
        for (auto& [k, v] : kv) line += k + "=" + token(v) + " ";
        if (!line.empty()) line.pop_back();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
};
Report report;

// ---- the service, seen from outside -----------------------------------------

bool alive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A process that has ended but has not been waited for still has its /proc entry, in state Z,
    // and counts as gone. When the status file cannot be opened, the loop body does not run and
    // the answer is false as well.
    while (std::getline(f, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
    return false;
}

// Descriptors of a process, or -1 once it has gone.
long fdCount(pid_t pid) {
    return alive(pid) ? static_cast<long>(corvane::test::openDescriptors(pid)) : -1;
}

// The descriptor count of the latest snapshot taken with the prefix "before_". Scenarios pass it
// to afterRelease, so that snapshot has to come before the first connection; otherwise the
// baseline would include the scenario's own clients.
long beforeFds = 0;

void snapshot(const std::string& prefix) {
    const long fds = fdCount(args.pid);
    if (prefix == "before_") beforeFds = fds;
    report.add(prefix + "rss_kib", corvane::test::rssKiB(args.pid));
    report.add(prefix + "hwm_kib", corvane::test::peakRssKiB(args.pid));
    report.add(prefix + "fds", fds);
    report.add(prefix + "threads", corvane::test::threadCount(args.pid));
}

// The service's resident memory every 10 ms on a thread of its own; the peak.
class RssPeak {
public:
    RssPeak()
        : thread_([this] {
              // Sampling sees only what is resident at the moment of a look, so a peak shorter
              // than 10 ms may be missed. That is why scenarios also report the kernel's own
              // high-water mark, which in turn covers the whole life of the service and not just
              // one phase.
              while (!stop_) {
                  const long r = corvane::test::rssKiB(args.pid);
                  if (r > peak_) peak_ = r;
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~RssPeak() { stop(); }
    long stop() {
        // May be called more than once: a second call finds the thread already joined and returns
        // the same peak. The destructor relies on this when a scenario has already asked for the
        // figure.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    // Declared last because members are built in order: the thread reads stop_ and peak_ as soon
    // as it starts, so both must exist by then.
    std::thread thread_;
};

// ---- sockets -----------------------------------------------------------------

tcp::endpoint service() {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(args.port)};
}

// Gives the usual ends of a connection short fixed names, so that equal ends add up under one key
// in tally. Other errors keep the system's message, passed through token to remove its spaces.
std::string endName(const error_code& ec) {
    if (!ec) return "ok";
    if (ec == asio::error::eof) return "eof";
    if (ec == asio::error::connection_reset) return "reset";
    if (ec == asio::error::broken_pipe) return "broken_pipe";
    if (ec == asio::error::operation_aborted) return "aborted";
    if (ec == asio::error::connection_refused) return "refused";
    return token(ec.message());
}

// Suspends only the calling coroutine. A thread sleep on a loop would hold up the other
// connections that share it.
awaitable<void> sleepFor(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tok);
}

// An io_context on a thread of its own until stop().
struct Loop {
    asio::io_context ioc{1};
    // Without this guard run() would return as soon as the context had nothing to do, which is the
    // case right after the start, and later work would find no thread to run it.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    // Declared after ioc and guard, since the thread enters ioc.run() at once and needs both to be
    // built.
    std::thread thread{[this] { ioc.run(); }};
    ~Loop() { stop(); }
    // Stops without finishing what is pending: operations still waiting are abandoned where they
    // stand. After the join no handler runs any more, so the caller may read what the coroutines
    // wrote without a lock. It must be called from another thread than the loop's, as a thread
    // cannot join itself.
    void stop() {
        guard.reset();
        ioc.stop();
        if (thread.joinable()) thread.join();
    }
    // Runs fn on the loop and waits for it.
    void run(std::function<void()> fn) {
        // The wait is what makes the references in the posted handler valid, and it also orders
        // memory: what fn reads or writes is settled between the two threads. Calling this on the
        // loop's own thread, or after stop(), would wait forever, because the posted handler would
        // not get its turn.
        std::promise<void> done;
        asio::post(ioc, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
};

void spawn(asio::io_context& ioc, std::function<awaitable<void>()> f) {
    // The completion handler receives an exception that escaped the coroutine. It is printed to
    // standard error and goes no further, so that one failing client does not end the loop and the
    // other clients with it.
    asio::co_spawn(ioc, std::move(f), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            say(std::string("client coroutine failed: ") + x.what());
        }
    });
}

struct Exchanged {
    std::string reply;
    std::string end;  // how the reading ended: eof, reset, timeout...
    std::string writeEnd = "ok";
    // Counted from before the connect, so it includes the connection setup; -1 means that no byte
    // came.
    double firstByteMs = -1;
};

// Writes bytes on a new connection and reads what comes back until the
// service closes or the time is up.
Exchanged exchange(const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    Exchanged out;
    const auto t0 = Clock::now();
    spawn(ioc, [&]() -> awaitable<void> {
        auto [ec] = co_await s.async_connect(service(), tok);
        if (ec) {
            out.end = "connect_" + endName(ec);
            co_return;
        }
        // Writing runs beside reading because the service may answer, or close, before it has
        // taken the whole request. If the reading waited for the write to finish, a reply to a
        // half-sent request would be seen late or lost.
        spawn(ioc, [&]() -> awaitable<void> {
            auto [wec, n] = co_await asio::async_write(s, asio::buffer(bytes), tok);
            out.writeEnd = endName(wec);
        });
        char buf[16384];
        for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
            if (n && out.firstByteMs < 0) out.firstByteMs = msSince(t0);
            // The bytes are kept before the error is looked at, so data that arrived together with
            // an end is not dropped.
            out.reply.append(buf, n);
            if (rec) {
                out.end = endName(rec);
                break;
            }
        }
    });
    // Returns early once reader and writer have both finished, so a service that closes promptly
    // does not cost the full timeout.
    ioc.run_for(timeout);
    if (out.end.empty()) out.end = "timeout";
    error_code ec;
    s.close(ec);
    // A context that ran out of work stays stopped, and a second run would return at once without
    // the restart. The extra 200 ms let the operations cancelled by the close finish while the
    // socket and the result they refer to still exist.
    ioc.restart();
    ioc.run_for(200ms);
    return out;
}

std::string statusLine(const Exchanged& x) {
    if (x.reply.empty()) return "none";
    // When there is no line end, find gives npos and the minimum cuts the reply at 120 characters.
    return x.reply.substr(0, std::min(x.reply.find("\r\n"), std::size_t{120}));
}

bool healthy() {
    // Opens a fresh connection, so it tests whether the service still accepts and answers new
    // clients, whatever became of the scenario's own. Status 200 alone is not enough; the reply
    // must also contain "ok" in quotes.
    Exchanged x =
        exchange("GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 3000ms);
    return x.reply.rfind("HTTP/1.1 200", 0) == 0 && x.reply.find("\"ok\"") != std::string::npos;
}

// After the clients have gone: waits (up to 5 s) until the service's
// descriptors are back to `base`, then takes the after_ snapshot.
void afterRelease(long base) {
    // A service that has gone counts as -1 descriptors, which is below the baseline and ends the
    // wait at once. The service_alive figure from endOfRun tells that case from a real release.
    // The last memory figure is taken one second after the snapshot, to show what remains once
    // things have settled.
    const auto t0 = Clock::now();
    while (fdCount(args.pid) > base && msSince(t0) < 5000) std::this_thread::sleep_for(20ms);
    const long fds = fdCount(args.pid);
    report.add("fds_back_ms", fds > base ? std::string("not_in_5s") : fixed(msSince(t0), 0));
    snapshot("after_");
    std::this_thread::sleep_for(1s);
    report.add("settled_rss_kib", corvane::test::rssKiB(args.pid));
}

// A TcpExt counter of /proc/net/netstat (this network namespace, every
// process in it), or -1.
long tcpExt(const std::string& name) {
    std::ifstream f("/proc/net/netstat");
    std::string keys, values;
    // The file comes in pairs of lines, one with names and one with values under the same prefix.
    // The two are read in step, word by word, so that the value at the position of the name is the
    // right one. Since the counter covers the whole namespace and grows from boot, only a
    // difference of two readings says something about a run.
    while (std::getline(f, keys) && std::getline(f, values)) {
        if (keys.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream k(keys), v(values);
        std::string key, value;
        while (k >> key && v >> value)
            if (key == name) return std::atol(value.c_str());
    }
    return -1;
}

void endOfRun() {
    report.add("service_alive", alive(args.pid) ? "yes" : "no");
    report.add("health_after", healthy() ? "yes" : "no");
}

// ---- WebSocket, by hand ----------------------------------------------------------

// Client frames are masked with one fixed key, so that a payload masked once
// serves every connection.
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

void maskBytes(char* p, std::size_t n, std::size_t offset = 0) {
    // XOR undoes itself, so the same call masks and unmasks. The key byte depends on the position
    // in the payload: bytes 0, 4 and 8 use kMask[0]. A piece that starts inside a payload must
    // therefore pass its offset.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kMask[(offset + i) & 3]);
}

// Builds the head of a client frame: final bit and opcode, the length in one of its three forms
// with the mask bit set, then the mask key. A final text frame starts with 0x81. Length 5 follows
// as 0x85, length 300 as 0xFE 0x01 0x2C, and 16 MiB as 0xFF and eight bytes, highest first. The
// length is only announced here, so a caller may send less payload than it promises.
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

void appendFrame(std::string& out, uint8_t opcode, bool fin, std::string_view payload) {
    out += frameHead(opcode, fin, payload.size());
    // Remembers where this payload begins, so that masking leaves the head and the frames already
    // in the buffer untouched.
    const std::size_t at = out.size();
    out.append(payload);
    maskBytes(out.data() + at, payload.size());
}

std::string frame(uint8_t opcode, bool fin, std::string_view payload) {
    std::string f;
    appendFrame(f, opcode, fin, payload);
    return f;
}

using corvane::test::rpc;

struct Frame {
    uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
    // A close frame's code; 1005 when it carries none.
    unsigned closeCode() const {
        if (payload.size() < 2) return 1005;
        return static_cast<unsigned>(static_cast<uint8_t>(payload[0])) << 8 |
               static_cast<uint8_t>(payload[1]);
    }
};

// What the service has sent, cut into frames.
class FrameReader {
public:
    asio::mutable_buffer prepare(std::size_t n) {
        // An emptied buffer starts over at the front, which costs nothing. Unread bytes are moved
        // only when the new read would not fit behind them, and the buffer grows only when moving
        // was not enough. The returned memory holds until the next prepare, and commit must follow
        // with the number of bytes really read.
        if (begin_ > 0 && begin_ == end_) begin_ = end_ = 0;
        if (begin_ > 0 && end_ + n > buf_.size()) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (end_ + n > buf_.size()) buf_.resize(end_ + n);
        return asio::buffer(buf_.data() + end_, n);
    }
    void commit(std::size_t n) { end_ += n; }
    void append(std::string_view s) {
        auto b = prepare(s.size());
        std::memcpy(b.data(), s.data(), s.size());
        commit(s.size());
    }
    // Takes one frame from the front of the buffer. It returns false, with nothing consumed, while
    // the head or the payload is incomplete; the caller then reads more and calls again, and the
    // head is parsed afresh. Several frames from one read come out in successive calls.
    bool next(Frame& f) {
        const std::size_t have = end_ - begin_;
        const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + begin_);
        if (have < 2) return false;
        std::size_t head = 2;
        // Values up to 125 are the length itself; 126 and 127 say that two or eight more bytes
        // carry it, highest first. For 0x7E 0x01 0x2C the length is 300 and the head is 4 bytes
        // long.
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
        // The four key bytes are the last part of the head, which is why the unmasking below finds
        // them at head - 4.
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

private:
    std::vector<char> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// A WebSocket client of our own, so that frames can be cut and held as we like.
struct Ws {
    explicit Ws(const asio::any_io_executor& ex) : sock(ex) {}
    // One coroutine may read while another writes, but two writes at the same time would mix their
    // frames. The scenarios keep one writer a connection.
    tcp::socket sock;
    FrameReader in;
    std::size_t pings = 0;

    // Connects and upgrades; "" on success, else what went wrong.
    awaitable<std::string> open(const std::string& extra = "") {
        auto [ec] = co_await sock.async_connect(service(), tok);
        if (ec) co_return "connect_" + endName(ec);
        sock.set_option(tcp::no_delay(true), ec);
        const std::string req =
            "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            extra + "\r\n";
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), tok);
        if (wec) co_return "write_" + endName(wec);
        std::string head;
        // read_until may take in more than the response head, because the service can send frames
        // right behind it. rn counts the bytes up to and including the blank line; what lies
        // beyond goes to the frame reader below, or the first frames would be lost.
        auto [rec, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(head, 65536),
                                                         "\r\n\r\n", tok);
        if (rec) co_return "handshake_" + endName(rec);
        // Only the status is checked. Another status is returned as text, for example
        // status_HTTP/1.1 404 Not Found, and ends up in the report as the reason.
        if (head.rfind("HTTP/1.1 101", 0) != 0)
            co_return "status_" + head.substr(0, head.find("\r\n"));
        in.append(std::string_view(head).substr(rn));
        co_return "";
    }
    // The bytes are not copied, so they must stay in place and unchanged until the awaited write
    // has finished. Large payloads can thus be shared by many connections.
    awaitable<error_code> write(std::string_view bytes) {
        auto [ec, n] =
            co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()), tok);
        co_return ec;
    }
    awaitable<error_code> send(const std::string& text) {
        // The frame is a local of this coroutine and lives until the write is over.
        const std::string f = frame(0x1, true, text);
        co_return co_await write(f);
    }
    // The next message (data frames joined) or close frame; pings are counted.
    awaitable<error_code> next(Frame& out) {
        // Collects the pieces of one message in the frame of this call. Ping and pong frames may
        // come between two fragments and are passed over without touching what was gathered. Pings
        // are counted but not answered.
        std::string msg;
        uint8_t op = 0;
        for (;;) {
            Frame f;
            while (!in.next(f)) {
                auto [ec, n] = co_await sock.async_read_some(in.prepare(65536), tok);
                // Commits even when the read failed; n is then usually 0 and changes nothing.
                in.commit(n);
                if (ec) co_return ec;
            }
            if (f.opcode == 0x9) {
                ++pings;
                continue;
            }
            if (f.opcode == 0xA) continue;
            if (f.opcode == 0x8) {
                out = std::move(f);
                co_return error_code{};
            }
            // Continuation frames carry opcode 0, so the type of the message is the one its first
            // fragment had.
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
    // Ends the connection without a close frame, as when a client just disappears. Errors are
    // ignored, since the peer may have closed first. While a loop is running, call it through
    // Loop::run, because a socket must not be used by two threads at once.
    void close() {
        error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }
};

// The "result" member of an answer as JSON text; "none" without one.
std::string resultOf(const std::string& answer) {
    // Relies on "result" being the last member of the object: it takes the rest of the text and
    // drops one closing brace. {"id":"a","result":true} gives true. An answer where another member
    // follows would carry that member along.
    const std::size_t at = answer.find("\"result\":");
    if (at == std::string::npos) return "none";
    std::string r = answer.substr(at + 9);
    if (!r.empty() && r.back() == '}') r.pop_back();
    return r;
}

// What a connection got for a request: its answer, a close code or an end.
std::string outcome(error_code ec, const Frame& f) {
    // An error comes first, because the frame holds no message then. The answer is cut at 40
    // characters to keep the keys of tally short.
    if (ec) return endName(ec);
    if (f.opcode == 0x8) return "close_" + std::to_string(f.closeCode());
    return "answer_" + resultOf(f.payload).substr(0, 40);
}

std::string tally(const std::map<std::string, int>& m) {
    std::string s;
    // The map is sorted by key, so equal results print alike in different runs, in the form
    // eof:2,reset:1.
    for (auto& [k, n] : m) s += (s.empty() ? "" : ",") + k + ":" + std::to_string(n);
    return s.empty() ? "-" : s;
}

// Sorts the caller's vector in place, and callers use that: after a call, back() is the largest
// value. The index is rounded down, so for 10 values and p = 0.99 it is 8, the second largest,
// while p = 1.0 gives the last. An empty vector gives 0.
double pct(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Takes its values as a copy because pct sorts them. The maximum is read last for the same reason,
// when back() has become the largest.
void latencies(const std::string& prefix, std::vector<double> us) {
    report.add(prefix + "count", us.size());
    report.add(prefix + "p50_us", fixed(pct(us, 0.5)));
    report.add(prefix + "p99_us", fixed(pct(us, 0.99)));
    report.add(prefix + "max_us", fixed(us.empty() ? 0 : us.back()));
}

// Opens connections n at a time at most (the listen backlog is finite).
awaitable<void> launch(int count, int window, std::atomic<int>& connecting,
                       std::function<void(int)> start) {
    for (int i = 0; i < count; ++i) {
        while (connecting.load() >= window) co_await sleepFor(200us);
        // Counted up before start runs. The started coroutine has to count down exactly once when
        // its connect is decided, in success and in failure; a missed count would shrink the
        // window for good and in the end stall the launch.
        ++connecting;
        start(i);
    }
}

// A request of exactly `size` bytes, masked once for every connection: the
// head of a frame for it, and its payload.
struct BigMessage {
    std::string head;
    std::string payload;
};
BigMessage bigMessage(std::string prefix, char fill, std::string suffix, std::size_t size,
                      std::size_t keep) {
    BigMessage m;
    // The head announces size whatever keep says. With keep = size the fill stops short of the
    // suffix and the message is complete: 16 MiB with a suffix of 3 bytes gets 16,777,213 bytes of
    // prefix and fill. With keep = 8 MiB the payload is cut there, without a suffix, and the frame
    // stays unfinished. size must not be smaller than the suffix.
    m.head = frameHead(0x1, true, size);
    m.payload = std::move(prefix);
    m.payload.resize(std::min(keep, size - suffix.size()), fill);
    if (keep >= size) m.payload += suffix;
    // Masked last, when the payload has its final content, and from offset 0, so it must be sent
    // from its first byte directly behind the head.
    maskBytes(m.payload.data(), m.payload.size());
    return m;
}

// ---- 1. header ------------------------------------------------------------------

// Oversized request headers: a 70,000-byte value, a 70,000-byte name, and a
// handshake offering 12,000 subprotocols (~96 KB).
int header() {
    snapshot("before_");
    std::string protocols;
    // The first entry has 6 characters and the others 8 with their separator, which makes 12,000
    // entries 95,998 bytes long.
    for (int i = 0; i < 12000; ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%sp%05d", i ? ", " : "", i);
        protocols += b;
    }
    const std::pair<const char*, std::string> cases[] = {
        {"value",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\nX-Long: " + std::string(70000, 'v') + "\r\n\r\n"},
        {"name",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\n" + std::string(70000, 'N') + ": v\r\n\r\n"},
        {"protocols",
         "GET /ws HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Protocol: " +
             protocols + "\r\n\r\n"},
    };
    for (auto& [name, bytes] : cases) {
        say(std::string(name) + ": " + std::to_string(bytes.size()) + " bytes");
        Exchanged x = exchange(bytes, 5000ms);
        const std::string k = name;
        report.add(k + "_bytes", bytes.size());
        report.add(k + "_status", statusLine(x));
        report.add(k + "_reply_ms", fixed(x.firstByteMs));
        report.add(k + "_end", x.end);
        report.add(k + "_write", x.writeEnd);
        // Asked after each case, so that a service which stops answering can be tied to the
        // request before it.
        report.add(k + "_health_after", healthy() ? "yes" : "no");
    }
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 2. contexts ------------------------------------------------------------------

// Our own context: one APDU to the card in reader 0. "ok" or the failing call.
std::string ownApdu() {
    // Shared between the two sides because the thread is detached: after a timeout this function
    // returns while the call may still hang, and a late set_value then needs a promise that still
    // exists.
    auto result = std::make_shared<std::promise<std::string>>();
    auto fut = result->get_future();
    std::thread([result] {
        const auto t0 = Clock::now();
        auto fail = [&](const char* call, LONG rv) {
            return std::string(call) + ":" + pcsc_stringify_error(rv) + "_after_" +
                   fixed(msSince(t0)) + "ms";
        };
        SCARDCONTEXT ctx = 0;
        LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) return result->set_value(fail("SCardEstablishContext", rv));
        SCARDHANDLE card = 0;
        DWORD proto = 0;
        rv = SCardConnect(ctx, corvane::test::kReader0, SCARD_SHARE_SHARED,
                          SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &proto);
        if (rv != SCARD_S_SUCCESS) {
            // The context is released on this path too, or the failed attempt would keep its place
            // in pcscd while the scenario counts that daemon's threads.
            SCardReleaseContext(ctx);
            return result->set_value(fail("SCardConnect", rv));
        }
        const BYTE apdu[] = {0x00, 0xA4, 0x04, 0x00, 0x00};
        BYTE resp[258];
        DWORD len = sizeof resp;
        rv = SCardTransmit(card, proto == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, apdu,
                           sizeof apdu, nullptr, resp, &len);
        std::string r;
        if (rv != SCARD_S_SUCCESS) {
            r = fail("SCardTransmit", rv);
        } else {
            char sw[16];
            // The status word is the last two bytes of the response, and len has been set to the
            // real length by the call. A response shorter than two bytes prints 0000.
            std::snprintf(sw, sizeof sw, "%02X%02X", len >= 2 ? resp[len - 2] : 0,
                          len >= 2 ? resp[len - 1] : 0);
            r = std::string("ok_sw_") + sw + "_in_" + fixed(msSince(t0)) + "ms";
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(ctx);
        result->set_value(r);
    }).detach();
    // A PC/SC call has no time limit of its own here, so the wait is bounded from outside. Ten
    // seconds without a result is itself the finding.
    if (fut.wait_for(10s) != std::future_status::ready) return "timeout_10s";
    return fut.get();
}

// 250 clients attach reader "r" and wait for a card that does not come (the
// service watches reader 1; our card is in reader 0). Meanwhile a context of
// our own must still get through; then all leave, and the time until
// pcscd's threads and the service's descriptors and threads are back is taken.
int contexts(int clients) {
    if (args.pcscdPid <= 0 || args.cardPort <= 0) {
        std::fprintf(stderr, "contexts needs --pcscd-pid and --card-port\n");
        return 2;
    }
    corvane::test::VirtualCard card(args.cardPort);
    const bool inserted = card.insert();
    report.add("card_in_reader0", inserted ? "yes" : "no");
    std::this_thread::sleep_for(1s);
    // Taken after the card is in and a second has passed, so that the threads and descriptors
    // caused by the insertion belong to the baseline and are not counted as the clients' share.
    const long basePcscd = corvane::test::threadCount(args.pcscdPid), baseFds = fdCount(args.pid),
               baseThreads = corvane::test::threadCount(args.pid);
    report.add("base_pcscd_threads", basePcscd);
    report.add("base_fds", baseFds);
    report.add("base_threads", baseThreads);

    struct Client {
        std::unique_ptr<Ws> ws;
        std::atomic<int> attach{0};  // 0 pending, 1 true, 2 false, 3 other
        std::atomic<int> wait{0};    // 0 open, 1 true, 2 false, 3 other, 4 connection ended
    };
    Loop loop;  // before the sockets on it, which go first
    // Sized once and not grown: the atomics make Client immovable, and the coroutines keep
    // references to the elements.
    std::vector<Client> cs(static_cast<std::size_t>(clients));
    std::atomic<int> failed{0}, connecting{0};
    std::string firstFailure;
    auto code = [](const std::string& r) { return r == "true" ? 1 : r == "false" ? 2 : 3; };
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        co_await launch(clients, 64, connecting, [&](int i) {
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                Client& c = cs[static_cast<std::size_t>(i)];
                c.ws = std::make_unique<Ws>(loop.ioc.get_executor());
                const std::string err = co_await c.ws->open();
                --connecting;
                if (!err.empty()) {
                    // Only the first failure keeps its text. The string is written on the loop
                    // alone, which is why the report further down reads it through loop.run.
                    if (failed++ == 0) firstFailure = err;
                    c.attach = 3;
                    c.wait = 4;
                    co_return;
                }
                Frame f;
                error_code ec = co_await c.ws->send(rpc("a", "ConnectToReader", "[\"r\"]"));
                if (!ec) ec = co_await c.ws->next(f);
                // A close frame is no error for next(), and as long as it carries no result member
                // it counts as 3, other. Only a failed send or read ends the client here.
                c.attach = ec ? 3 : code(resultOf(f.payload));
                if (ec) {
                    c.wait = 4;
                    co_return;
                }
                ec = co_await c.ws->send(rpc("w", "WaitCardInsertion", "[\"r\"]"));
                if (!ec) ec = co_await c.ws->next(f);
                c.wait = ec ? 4 : code(resultOf(f.payload));
                // Read on, so that a late frame or the end is seen.
                while (!ec) ec = co_await c.ws->next(f);
            });
        });
    });
    // Every attach answered, then the waits settled (no change for 1.5 s).
    auto count = [&](std::atomic<int> Client::*m, int v) {
        int n = 0;
        for (auto& c : cs) n += (c.*m).load() == v;
        return n;
    };
    while (count(&Client::attach, 0) > 0 && msSince(t0) < 30000) std::this_thread::sleep_for(20ms);
    int open = -1;
    // Looks every 50 ms at how many waits are still open and starts the 1.5 s anew when the number
    // changes. Both limits are needed: the quiet period shows that answers have stopped coming,
    // and the 45 s since the start end a run where they trickle on.
    for (auto last = Clock::now(); msSince(last) < 1500 && msSince(t0) < 45000;
         std::this_thread::sleep_for(50ms)) {
        const int now = count(&Client::wait, 0);
        if (now != open) open = now, last = Clock::now();
    }
    say("attached in " + fixed(msSince(t0), 0) + " ms; " + std::to_string(open) + " waits open");
    report.add("clients", clients);
    report.add("connect_failed", failed.load());
    loop.run([&] {
        if (failed) report.add("first_failure", firstFailure);
    });
    report.add("attach_true", count(&Client::attach, 1));
    report.add("attach_false", count(&Client::attach, 2));
    report.add("attach_other", count(&Client::attach, 3));
    report.add("attach_pending", count(&Client::attach, 0));
    report.add("wait_true", count(&Client::wait, 1));
    report.add("wait_false", count(&Client::wait, 2));
    report.add("wait_other", count(&Client::wait, 3));
    report.add("wait_ended", count(&Client::wait, 4));
    report.add("wait_open", open);
    report.add("hold_pcscd_threads", corvane::test::threadCount(args.pcscdPid));
    snapshot("hold_");
    say("own PC/SC context while they hold");
    report.add("own_apdu", ownApdu());

    // All leave at once (the sockets are closed, as when a browser goes).
    loop.run([&] {
        for (auto& c : cs)
            if (c.ws) c.ws->close();
    });
    const auto closed = Clock::now();
    struct Series {
        const char* name;
        long base;
        std::function<long()> read;
        // A reading list such as 260,131,12, printed whole in the report. It shows how a count
        // came down, which the single time in backMs cannot.
        std::string values = {};
        double backMs = -1;
        long last = 0;
    };
    Series series[] = {
        {"pcscd_threads", basePcscd, [] { return corvane::test::threadCount(args.pcscdPid); }},
        {"fds", baseFds, [] { return fdCount(args.pid); }},
        {"threads", baseThreads, [] { return corvane::test::threadCount(args.pid); }},
    };
    // Ticks 0 to 50 in steps of 100 ms cover 5 s. Sleeping until a fixed moment, not for a fixed
    // span, keeps the time spent on reading /proc from adding up.
    for (int tick = 0; tick <= 50; ++tick) {
        const double at = msSince(closed);
        bool allBack = true;
        for (auto& s : series) {
            s.last = s.read();
            s.values += (s.values.empty() ? "" : ",") + std::to_string(s.last);
            // Keeps the first moment at which the count is at or below its baseline, even if it
            // rises again later. The end_ figure and the series would show such a rise.
            if (s.backMs < 0 && s.last <= s.base) s.backMs = at;
            allBack = allBack && s.backMs >= 0;
        }
        if (allBack) break;
        std::this_thread::sleep_until(closed + (tick + 1) * 100ms);
    }
    for (auto& s : series) {
        report.add(std::string("back_") + s.name + "_ms",
                   s.backMs < 0 ? std::string("not_in_5s") : fixed(s.backMs, 0));
        report.add(std::string("end_") + s.name, s.last);
        report.add(std::string("series_") + s.name, s.values);
    }
    loop.stop();
    endOfRun();
    return 0;
}

// ---- 3. headers-held --------------------------------------------------------------

// 3,000 connections each trickle a request header of 1 MiB that never ends
// (8 KiB every 100 ms: 12.8 s for all of it).
int headersHeld(int conns) {
    std::string head = "GET /ws HTTP/1.1\r\nHost: localhost\r\n";
    // Fills the header with complete lines of 1,016 bytes: 14 for the name, 1,000 for the value
    // and 2 for the line end. The text is then cut to 1 MiB. It holds no blank line, which is what
    // would end a request header, so the service cannot start on the request.
    for (int i = 0; head.size() < kMiB; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, "X-Fill-%05d: ", i);
        head += b;
        head += std::string(1000, 'f');
        head += "\r\n";
    }
    head.resize(kMiB);
    constexpr std::size_t kChunk = 8192;
    snapshot("before_");
    struct Conn {
        std::unique_ptr<tcp::socket> s;
        std::atomic<bool> ended{false}, replied{false};
    };
    Loop loop;  // before the sockets on it, which go first
    std::vector<Conn> cs(static_cast<std::size_t>(conns));
    std::atomic<int> connecting{0}, connected{0}, failed{0}, closed{0}, replied{0};
    std::atomic<long> sentBytes{0};
    // A plain map without a lock: the coroutines fill it on the loop, and the report reads it
    // inside loop.run.
    std::map<std::string, int> replies;  // touched on the loop only
    // Read and set on the loop only. A connection that is ready after the start signal finds it
    // true and begins at once; waiting on the timer then would last forever, because the cancel
    // has already happened.
    bool go = false;
    // A timer that never expires serves as a gate: the connections wait on it, and its cancel
    // wakes them together. The sending thus starts at one moment, however long the connects took.
    asio::steady_timer start(loop.ioc, Clock::time_point::max());
    spawn(loop.ioc, [&]() -> awaitable<void> {
        co_await launch(conns, 256, connecting, [&](int i) {
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                Conn& c = cs[static_cast<std::size_t>(i)];
                c.s = std::make_unique<tcp::socket>(loop.ioc);
                auto [ec] = co_await c.s->async_connect(service(), tok);
                --connecting;
                if (ec) {
                    ++failed;
                    co_return;
                }
                ++connected;
                if (!go) co_await start.async_wait(tok);
                // What comes back ends the sending: a reply, or the end.
                spawn(loop.ioc, [&]() -> awaitable<void> {
                    std::string got;
                    char buf[4096];
                    for (;;) {
                        auto [rec, n] = co_await c.s->async_read_some(asio::buffer(buf), tok);
                        if (n && !c.replied) {
                            got.append(buf, n);
                            // A reply counts once its first line is complete or 200 bytes have
                            // come without a line end. After that the reader goes on, without
                            // keeping the bytes, to notice when the connection ends.
                            if (got.find("\r\n") != std::string::npos || got.size() > 200) {
                                c.replied = true;
                                ++replied;
                                ++replies[token(
                                    got.substr(0, std::min(got.find("\r\n"), std::size_t{60})))];
                            }
                        }
                        if (rec) break;
                    }
                    c.ended = true;
                    ++closed;
                });
                auto next = Clock::now();
                // 1 MiB in pieces of 8 KiB makes 128 writes, and since the size divides evenly the
                // last piece is a full one too. The flags are looked at before a write, so a
                // connection stops soon after the service has replied or closed.
                for (std::size_t at = 0; at < head.size() && !c.ended && !c.replied; at += kChunk) {
                    auto [wec, n] = co_await asio::async_write(
                        *c.s, asio::buffer(head.data() + at, kChunk), tok);
                    sentBytes += static_cast<long>(n);
                    if (wec) break;
                    // Steps from the planned moment and not from the end of the write, so a slow
                    // write does not stretch the schedule; the next piece simply follows sooner.
                    next += 100ms;
                    asio::steady_timer t(loop.ioc, next);
                    co_await t.async_wait(tok);
                }
            });
        });
    });
    const auto t0 = Clock::now();
    while (connected + failed < conns && msSince(t0) < 30000) std::this_thread::sleep_for(5ms);
    report.add("connected", connected.load());
    report.add("connect_failed", failed.load());
    report.add("connect_s", fixed(msSince(t0) / 1000, 2));
    // Both steps run in one handler. No coroutine can slip between them, see the flag unset and
    // then wait on a timer that has already been cancelled.
    loop.run([&] {
        go = true;
        start.cancel();
    });
    const auto began = Clock::now();
    RssPeak peak;
    // Both moments lie within the 12.8 s that sending takes, so the figures show connections that
    // are still trickling, unless the service has ended them.
    for (int at : {2, 12}) {
        std::this_thread::sleep_until(began + std::chrono::seconds(at));
        const std::string p = "at" + std::to_string(at) + "s_";
        report.add(p + "rss_kib", corvane::test::rssKiB(args.pid));
        report.add(p + "fds", fdCount(args.pid));
        report.add(p + "closed", closed.load());
        report.add(p + "replied", replied.load());
        report.add(p + "sent_mib", fixed(static_cast<double>(sentBytes.load()) / kMiB));
        say("at " + std::to_string(at) + " s: " + std::to_string(closed.load()) + " closed, RSS " +
            std::to_string(corvane::test::rssKiB(args.pid)) + " KiB");
    }
    report.add("peak_rss_kib", peak.stop());
    loop.run([&] {
        // Reported and closed in the same handler, so the table is read before the ends caused by
        // our own close can reach the coroutines.
        report.add("replies", tally(replies));
        for (auto& c : cs)
            if (c.s) {
                error_code ec;
                c.s->close(ec);
            }
    });
    loop.stop();
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 4. frames-held ----------------------------------------------------------------

// 128 connections each send the head of a 16 MiB frame and the first 8 MiB
// of its payload, then nothing.
int framesHeld(int conns) {
    const std::size_t frameSize = 16 * kMiB, sent = 8 * kMiB;
    // The head promises 16 MiB while only 8 MiB exist. One masked copy serves the connections, so
    // the memory of this process does not grow with their number.
    const BigMessage m = bigMessage("{\"id\":\"f\",\"method\":\"GetChipIdentifier\",\"args\":[\"",
                                    'a', "\"]}", frameSize, sent);
    snapshot("before_");
    struct Conn {
        std::unique_ptr<Ws> ws;
        std::atomic<long> sent{0};
        std::atomic<bool> ended{false};
        std::string end;  // close_CODE, eof, reset...
    };
    Loop loop;  // before the sockets on it, which go first
    std::vector<Conn> cs(static_cast<std::size_t>(conns));
    std::atomic<int> connecting{0}, opened{0}, failed{0}, done{0};
    RssPeak peak;
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        co_await launch(conns, 64, connecting, [&](int i) {
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                Conn& c = cs[static_cast<std::size_t>(i)];
                c.ws = std::make_unique<Ws>(loop.ioc.get_executor());
                const std::string err = co_await c.ws->open();
                --connecting;
                if (!err.empty()) {
                    ++failed;
                    c.end = err;
                    c.ended = true;
                    co_return;
                }
                ++opened;
                // Reads while the payload is being sent, because the service may refuse the frame
                // from its head alone and close before the rest has arrived.
                spawn(loop.ioc, [&]() -> awaitable<void> {
                    Frame f;
                    error_code ec = co_await c.ws->next(f);
                    c.end = ec                ? endName(ec)
                            : f.opcode == 0x8 ? "close_" + std::to_string(f.closeCode())
                                              : "data";
                    // Set after end has its value: the main thread and the tally look at end only
                    // when this flag is true.
                    c.ended = true;
                });
                error_code ec = co_await c.ws->write(m.head);
                // Sent in 128 pieces of 64 KiB, so that c.sent moves in small steps. The loop
                // below needs that to tell a slow transfer from one that stands still.
                for (std::size_t at = 0; !ec && at < m.payload.size(); at += 65536) {
                    const std::size_t n = std::min<std::size_t>(65536, m.payload.size() - at);
                    auto [wec, wn] = co_await asio::async_write(
                        c.ws->sock, asio::buffer(m.payload.data() + at, n), tok);
                    c.sent += static_cast<long>(wn);
                    ec = wec;
                }
                if (!ec) ++done;
            });
        });
    });
    // Sending ends when every connection has sent its share, or when nothing
    // has moved for 3 s (the service reads no more), within 20 s.
    long total = -1;
    double lastMoveS = 0;
    auto lastReport = Clock::now();
    for (auto moved = Clock::now(); msSince(t0) < 20000; std::this_thread::sleep_for(100ms)) {
        long now = 0;
        int ended = 0;
        for (auto& c : cs) now += c.sent.load(), ended += c.ended.load();
        // The total starts at -1, so the first pass always counts as a move and sets the clock of
        // the 3 s.
        if (now != total) total = now, moved = Clock::now(), lastMoveS = msSince(t0) / 1000;
        if (done + failed == conns || msSince(moved) > 3000) break;
        if (msSince(lastReport) >= 2000) {
            lastReport = Clock::now();
            say(fixed(msSince(t0) / 1000, 0) + " s: " + fixed(static_cast<double>(now) / kMiB) +
                " MiB sent, " + std::to_string(done.load()) + " done, " + std::to_string(ended) +
                " closed, RSS " + std::to_string(corvane::test::rssKiB(args.pid)) + " KiB");
        }
    }
    say("sent " + fixed(static_cast<double>(total) / kMiB) + " MiB in " +
        fixed(msSince(t0) / 1000, 1) + " s");
    std::this_thread::sleep_for(2s);
    report.add("opened", opened.load());
    report.add("connect_failed", failed.load());
    report.add("sent_mib", fixed(static_cast<double>(total) / kMiB));
    report.add("sent_all_8mib", done.load());
    // The 2 s are the pause just above, which lets the service's memory settle and is not part of
    // the sending.
    report.add("send_phase_s", fixed(msSince(t0) / 1000 - 2, 1));
    report.add("last_progress_s", fixed(lastMoveS, 1));
    report.add("peak_rss_kib", peak.stop());
    report.add("hwm_kib", corvane::test::peakRssKiB(args.pid));
    report.add("rss_kib", corvane::test::rssKiB(args.pid));
    report.add("fds", fdCount(args.pid));
    loop.run([&] {
        std::map<std::string, int> ends;
        int open = 0;
        // A failed open has its reason in end and its flag set, so it appears in ends and is
        // counted among the closed. The counting comes before our own closes, which would
        // otherwise turn up as ends.
        for (auto& c : cs) {
            if (c.ended)
                ++ends[c.end];
            else
                ++open;
        }
        report.add("closed", conns - open);
        report.add("still_open", open);
        report.add("ends", tally(ends));
        for (auto& c : cs)
            if (c.ws) c.ws->close();
    });
    loop.stop();
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 5. zeros -----------------------------------------------------------------------

// A 16 MiB request whose arguments are 8 million zeros (each a JSON value of
// its own when parsed): once, then on 30 connections at once.
int zeros() {
    const std::string prefix = "{\"id\":\"z\",\"method\":\"GetChipIdentifier\",\"args\":[";
    const std::string suffix = "]}";
    std::string body = prefix;
    const std::size_t size = 16 * kMiB;
    // The first zero adds one byte and the others two. With 47 bytes of prefix and 2 of suffix the
    // length is 50 after the first zero and stays even, so the steps land on 16,777,216 exactly,
    // with 8,388,584 zeros. The space below would fill the last byte if a changed prefix made the
    // length odd.
    while (body.size() + suffix.size() + 2 <= size)
        body += body.size() == prefix.size() ? "0" : ",0";
    if (body.size() + suffix.size() < size) body.insert(prefix.size(), " ");  // 16 MiB exactly
    body += suffix;
    // The members of a braced list are evaluated from left to right, so the head reads body.size()
    // before the lambda masks body and moves it away.
    const BigMessage m{frameHead(0x1, true, body.size()), [&] {
                           maskBytes(body.data(), body.size());
                           return std::move(body);
                       }()};
    report.add("message_bytes", m.payload.size());
    snapshot("before_");
    auto step = [&](const std::string& name, int n) {
        // A step has its own loop and connections, so that nothing left over from the single
        // request weighs on the thirty.
        Loop loop;
        std::vector<std::unique_ptr<Ws>> ws;
        std::vector<std::string> got(static_cast<std::size_t>(n));
        std::vector<double> ms(static_cast<std::size_t>(n), -1);
        std::atomic<int> opened{0}, finished{0};
        for (int i = 0; i < n; ++i) ws.push_back(std::make_unique<Ws>(loop.ioc.get_executor()));
        for (int i = 0; i < n; ++i)
            spawn(loop.ioc, [&, i]() -> awaitable<void> {
                auto k = static_cast<std::size_t>(i);
                const std::string err = co_await ws[k]->open();
                got[k] = err.empty() ? "pending" : err;
                if (!err.empty()) ++finished;
                // Counted for failures as well, because the wait below is for decided connects and
                // not for good ones. A failed one is also counted as finished, or the later wait
                // would run its full 60 s.
                ++opened;
            });
        const auto t0 = Clock::now();
        while (opened < n && msSince(t0) < 10000) std::this_thread::sleep_for(5ms);
        RssPeak peak;
        const auto sentAt = Clock::now();
        // The connections are open already and the senders are started from one handler, so that
        // the big messages are under way together and the handshakes are outside the measured
        // time.
        loop.run([&] {
            for (int i = 0; i < n; ++i) {
                auto k = static_cast<std::size_t>(i);
                if (got[k] != "pending") continue;
                spawn(loop.ioc, [&, k]() -> awaitable<void> {
                    // The write has a coroutine of its own, and its result is not looked at: what
                    // counts is what the reader gets, which may come before the 16 MiB are out.
                    spawn(loop.ioc, [&, k]() -> awaitable<void> {
                        const std::array<asio::const_buffer, 2> bufs{asio::buffer(m.head),
                                                                     asio::buffer(m.payload)};
                        co_await asio::async_write(ws[k]->sock, bufs, tok);
                    });
                    Frame f;
                    error_code ec = co_await ws[k]->next(f);
                    got[k] = outcome(ec, f);
                    ms[k] = msSince(sentAt);
                    ++finished;
                });
            }
        });
        while (finished < n && msSince(sentAt) < 60000) std::this_thread::sleep_for(5ms);
        report.add(name + "_peak_rss_kib", peak.stop());
        report.add(name + "_hwm_kib", corvane::test::peakRssKiB(args.pid));
        loop.run([&] {
            std::map<std::string, int> t;
            double slowest = 0;
            for (int i = 0; i < n; ++i) {
                ++t[got[static_cast<std::size_t>(i)]];
                // Connections that did not open keep their -1 and cannot become the slowest.
                slowest = std::max(slowest, ms[static_cast<std::size_t>(i)]);
            }
            report.add(name + "_got", tally(t));
            report.add(name + "_slowest_ms", fixed(slowest, 0));
            for (auto& w : ws) w->close();
        });
        loop.stop();
        std::this_thread::sleep_for(500ms);
        report.add(name + "_rss_after_kib", corvane::test::rssKiB(args.pid));
        say(name + " done");
    };
    step("one", 1);
    step("thirty", 30);
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 6. pong-fragments --------------------------------------------------------------

// The first fragment of a message, then pongs every 5 s and nothing else:
// when does the service give up on the message?
int pongFragments() {
    snapshot("before_");
    // Runs on the main thread inside run_for, so the variables below are shared by the coroutines
    // without locks or atomics.
    asio::io_context ioc;
    Ws ws(ioc.get_executor());
    std::string end = "open_after_90s";
    double endS = -1, closeFrameS = -1;
    unsigned code = 0;
    int pongs = 0;
    const auto t0 = Clock::now();
    spawn(ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            end = err;
            ioc.stop();
            co_return;
        }
        // The final bit is not set, so the service has to wait for the rest of the message. Pongs
        // may stand between fragments and need no answer: they keep traffic on the connection
        // while the message itself makes no progress.
        error_code ec = co_await ws.write(
            frame(0x1, false, "{\"id\":\"p\",\"method\":\"GetChipIdentifier\",\"args\":["));
        spawn(ioc, [&]() -> awaitable<void> {
            Frame f;
            for (;;) {
                error_code rec = co_await ws.next(f);
                if (rec) {
                    end = endName(rec);
                    endS = msSince(t0) / 1000;
                    break;
                }
                // Only the first close frame is timed. The reading goes on after it, because the
                // end of the connection is a figure of its own and may come later.
                if (f.opcode == 0x8 && closeFrameS < 0) {
                    code = f.closeCode();
                    closeFrameS = msSince(t0) / 1000;
                    say("close frame " + std::to_string(code) + " after " + fixed(closeFrameS) +
                        " s");
                }
            }
            // Lets run_for return at once; otherwise the pong coroutine's timer would keep it busy
            // for up to 5 s more.
            ioc.stop();
        });
        while (!ec) {
            co_await sleepFor(5s);
            ec = co_await ws.write(frame(0xA, true, ""));
            if (!ec) ++pongs;
        }
    });
    ioc.run_for(90s);
    report.add("end", end);
    report.add("closed_after_s", endS < 0 ? std::string("not_in_90s") : fixed(endS));
    report.add("close_frame_after_s", closeFrameS < 0 ? std::string("none") : fixed(closeFrameS));
    report.add("close_code", code ? std::to_string(code) : std::string("none"));
    report.add("pongs_sent", pongs);
    report.add("pings_seen", ws.pings);
    ws.close();
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 7. idle-http --------------------------------------------------------------------

std::uintmax_t logSize() {
    // Opened at its end, so the position is the size. Scenarios note it before they begin and
    // later read from there, which keeps earlier lines out of their counts. A log that cannot be
    // opened gives 0 here and no lines below.
    std::ifstream f(args.log, std::ios::binary | std::ios::ate);
    return f ? static_cast<std::uintmax_t>(f.tellg()) : 0;
}

std::vector<std::string> logLinesFrom(std::uintmax_t offset) {
    std::ifstream f(args.log, std::ios::binary);
    std::vector<std::string> lines;
    if (!f) return lines;
    f.seekg(static_cast<std::streamoff>(offset));
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

// One process's share of the idle connections. Each binds a loopback source
// address of its own (127.0.0.2 and up): 20,000 connections from one address
// to one port make every connect search a nearly full port range.
struct IdleRecord {
    double connectMs = -1;    // how long the connect took
    double connectedAt = -1;  // since the start, ms
    double endedAt = -1;
    std::string end = "open";
    std::string reply;  // the first bytes the service sent, if any
};

class IdleHolder {
public:
    // Starts connecting at once and returns without waiting; progress is seen in the public
    // counters. t0 comes from the caller so that the records of both processes share one zero.
    IdleHolder(int count, int firstSource, Clock::time_point t0)
        : cs_(static_cast<std::size_t>(count)) {
        spawn(loop_.ioc, [this, count, firstSource, t0]() -> awaitable<void> {
            co_await launch(count, 256, connecting_, [this, firstSource, t0](int i) {
                spawn(loop_.ioc, [this, i, firstSource, t0]() -> awaitable<void> {
                    // cs_ has its full size from the start, so this reference stays good while the
                    // other connections come and go.
                    IdleRecord& r = cs_[static_cast<std::size_t>(i)];
                    // The vector grows while coroutines are suspended and may move its elements.
                    // They are pointers, so the socket behind s stays where it is.
                    auto& s = *sockets_.emplace_back(std::make_unique<tcp::socket>(loop_.ioc));
                    const auto began = Clock::now();
                    error_code ec;
                    s.open(tcp::v4(), ec);
                    // Without this option the bind would already reserve a local port for the
                    // address alone. With it the kernel picks the port at the connect, when the
                    // destination is known and a port can serve several connections.
                    int one = 1;
                    if (!ec)
                        setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one,
                                   sizeof one);
                    // The addresses are shared by turns: the last byte runs from 2 to 9 in the
                    // parent, which passes 0, and from 10 to 17 in the helper, which passes 8. At
                    // 10,000 connections a process that is 1,250 for each address.
                    const auto source = asio::ip::address_v4(
                        0x7F000002u + static_cast<unsigned>(firstSource + i % 8));
                    if (!ec) s.bind({source, 0}, ec);
                    if (!ec) std::tie(ec) = co_await s.async_connect(service(), tok);
                    --connecting_;
                    if (ec) {
                        r.end = "connect_" + endName(ec);
                        ++failed;
                        co_return;
                    }
                    r.connectMs = msSince(began);
                    r.connectedAt =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    ++connected;
                    char buf[512];
                    for (;;) {
                        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tok);
                        // Takes more only while fewer than 200 bytes are kept, and at most 200 at
                        // a time, so a service that keeps talking cannot fill the memory of 20,000
                        // records.
                        if (n && r.reply.size() < 200)
                            r.reply.append(buf, std::min<std::size_t>(n, 200));
                        if (rec) {
                            r.end = endName(rec);
                            break;
                        }
                    }
                    r.endedAt =
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                    ++ended;
                });
            });
        });
    }
    // Closes every connection; what each saw.
    std::vector<IdleRecord> stop() {
        // The sockets belong to the loop, hence the closing there. The records are copied only
        // after the loop's thread has been joined, when no coroutine can still change them.
        loop_.run([this] {
            for (auto& s : sockets_) {
                error_code ec;
                s->close(ec);
            }
        });
        loop_.stop();
        return cs_;
    }
    std::atomic<int> connected{0}, failed{0}, ended{0};

private:
    Loop loop_;  // before the sockets on it, which go first
    std::vector<IdleRecord> cs_;
    std::vector<std::unique_ptr<tcp::socket>> sockets_;
    std::atomic<int> connecting_{0};
};

// The helper process's side: holds its share until the parent closes the
// control pipe (or 60 s), sending its counts every 100 ms and its records at
// the end, one a line.
[[noreturn]] void idleHelper(int count, Clock::time_point t0, int control, int results) {
    FILE* out = fdopen(results, "w");
    // Its loop thread is started here, after the fork, since a child process inherits only the
    // thread that called fork.
    IdleHolder h(count, 8, t0);
    std::atomic<bool> over{false};
    std::thread status([&] {
        while (!over) {
            std::fprintf(out, "S %d %d %d\n", h.connected.load(), h.failed.load(), h.ended.load());
            std::fflush(out);
            std::this_thread::sleep_for(100ms);
        }
    });
    // Nothing is ever written to this pipe. When the parent closes its end, or dies, poll wakes on
    // the hang-up; the 60 s cover a parent that is stuck.
    pollfd p{control, POLLIN, 0};
    ::poll(&p, 1, 60000);
    over = true;
    // Joined before the first record is written, so that no S line falls among the R lines.
    status.join();
    // A reply is cut to 40 bytes and token makes at most 6 characters of one, so the field has at
    // most 240, which fits the 255 the parent reads. token also ensures that neither text field is
    // empty or holds a space, as the parent's scan needs.
    for (auto& r : h.stop())
        std::fprintf(
            out, "R %.3f %.3f %.3f %s %s\n", r.connectMs, r.connectedAt, r.endedAt,
            token(r.end).c_str(),
            token(r.reply.substr(0, std::min(r.reply.find("\r\n"), std::size_t{40}))).c_str());
    std::fprintf(out, "E\n");
    std::fflush(out);
    // Leaves without running destructors or flushing inherited output, which belong to the
    // parent's copy of the program. The records are out by then, because out has just been
    // flushed.
    std::_Exit(0);
}

// 20,000 connections that send nothing, half of them held by a helper
// process: the open-file limit of one process may not reach so far.
int idleHttp(int conns) {
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raised before the fork, so the helper inherits the same limit.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    report.add("client_nofile_each", static_cast<long>(lim.rlim_cur));
    snapshot("before_");
    const long baseFds = beforeFds;
    const std::uintmax_t logAt = logSize();
    const long overflows = tcpExt("ListenOverflows");
    // An odd number leaves the extra connection to the parent: 5 splits into 2 here and 3 there.
    const int helperShare = conns / 2;
    int control[2], results[2];
    if (pipe(control) != 0 || pipe(results) != 0) return std::perror("pipe"), 1;
    // Taken before the fork. The steady clock is the same for both processes on Linux, so the
    // helper's times can be merged with our own.
    const auto t0 = Clock::now();
    // Forked before the reader thread and our own holder exist. A fork with threads running would
    // copy their locks in whatever state they were.
    const pid_t helper = fork();
    if (helper < 0) return std::perror("fork"), 1;
    if (helper == 0) {
        // The child must drop its copy of the writing end, or the pipe would stay open after the
        // parent closes it and poll would not wake.
        close(control[1]);
        close(results[0]);
        idleHelper(helperShare, t0, control[0], results[1]);
    }
    close(control[0]);
    // In the same way, only the helper may hold this end, so that the reader sees an end of file
    // if the helper dies without sending E.
    close(results[1]);
    std::atomic<int> hConnected{0}, hFailed{0}, hEnded{0};
    std::atomic<bool> hDone{false};
    std::vector<IdleRecord> helperRecords;
    std::thread reader([&] {
        FILE* in = fdopen(results[0], "r");
        char line[512];
        while (in && std::fgets(line, sizeof line, in)) {
            if (line[0] == 'S') {
                // The counts are totals and not increments, so each S line simply replaces the one
                // before.
                int c = 0, f = 0, e = 0;
                std::sscanf(line + 2, "%d %d %d", &c, &f, &e);
                hConnected = c, hFailed = f, hEnded = e;
            } else if (line[0] == 'R') {
                IdleRecord r;
                char end[128] = {}, reply[256] = {};
                std::sscanf(line + 2, "%lf %lf %lf %127s %255s", &r.connectMs, &r.connectedAt,
                            &r.endedAt, end, reply);
                r.end = end;
                r.reply = std::string(reply) == "-" ? "" : reply;
                helperRecords.push_back(std::move(r));
            } else if (line[0] == 'E') {
                break;
            }
        }
        // Set after the last record is stored. The main thread touches helperRecords only once it
        // has seen this flag and joined the reader.
        hDone = true;
        if (in) std::fclose(in);
    });
    IdleHolder own(conns - helperShare, 0, t0);
    // Our own part is current, the helper's may be about 100 ms old, so the moment at which all
    // are connected can be noted slightly late.
    auto connected = [&] { return own.connected + hConnected; };
    auto failed = [&] { return own.failed + hFailed; };
    auto ended = [&] { return own.ended + hEnded; };
    long peakFds = 0, peakRss = 0, heldThreads = 0;
    double allConnectedMs = -1;
    // Held until the service has closed them all, or 14 s after the last
    // connect, within 40 s.
    while (msSince(t0) < 40000) {
        const long fds = fdCount(args.pid);
        // Memory and threads are taken at the same moment as a new highest descriptor count, so
        // the three figures describe one state and are not separate maxima.
        if (fds > peakFds)
            peakFds = fds, peakRss = corvane::test::rssKiB(args.pid),
            heldThreads = corvane::test::threadCount(args.pid);
        if (allConnectedMs < 0 && connected() + failed() == conns) allConnectedMs = msSince(t0);
        if (allConnectedMs >= 0 &&
            (ended() + failed() == conns || msSince(t0) > allConnectedMs + 14000))
            break;
        std::this_thread::sleep_for(100ms);
    }
    const double heldMs = msSince(t0);
    report.add("end_fds", fdCount(args.pid));
    close(control[1]);  // the helper stops and sends its records
    // The helper first has to close its connections and print its records. If that takes longer
    // than 10 s the run goes on with our own records only, and says so in the report.
    for (auto w = Clock::now(); !hDone && msSince(w) < 10000;) std::this_thread::sleep_for(10ms);
    std::vector<IdleRecord> records = own.stop();
    if (hDone) {
        reader.join();
        records.insert(records.end(), helperRecords.begin(), helperRecords.end());
    } else {
        reader.detach();
        report.add("helper", "no_records_in_10s");
    }
    waitpid(helper, nullptr, WNOHANG);
    std::vector<double> later, connectMs;
    int atOnce = 0, open = 0, replied = 0, slowConnects = 0;
    std::map<std::string, int> ends, replies;
    for (auto& r : records) {
        ++ends[r.end];
        // A connection that never came about has its reason in ends but no times, so it stays out
        // of the figures below.
        if (r.connectedAt < 0) continue;
        connectMs.push_back(r.connectMs);
        slowConnects += r.connectMs > 900;
        if (!r.reply.empty()) {
            ++replied;
            ++replies[token(r.reply.substr(0, std::min(r.reply.find("\r\n"), std::size_t{40})))];
        }
        if (r.endedAt < 0) {
            ++open;
            continue;
        }
        const double after = r.endedAt - r.connectedAt;
        // Separates connections turned away at once from those closed after a time limit. Mixed
        // together, the many quick ones would hide how long the others were held.
        if (after < 1000)
            ++atOnce;
        else
            later.push_back(after / 1000);
    }
    report.add("records", records.size());
    report.add("connected", connectMs.size());
    report.add("connect_failed", records.size() - connectMs.size());
    report.add("connect_all_s", fixed(allConnectedMs / 1000, 2));
    report.add("connect_max_ms", fixed(pct(connectMs, 1.0)));
    report.add("connects_over_900ms", slowConnects);
    report.add("listen_overflows", tcpExt("ListenOverflows") - overflows);
    report.add("base_fds", baseFds);
    report.add("peak_fds", peakFds);
    report.add("held_at_peak", peakFds - baseFds);
    report.add("rss_at_peak_kib", peakRss);
    report.add("threads_at_peak", heldThreads);
    report.add("closed_within_1s", atOnce);
    report.add("closed_later", later.size());
    report.add("closed_later_min_s", fixed(later.empty() ? 0 : pct(later, 0), 2));
    // pct has sorted the vector by now, which is what makes back() in the next figure the longest
    // time.
    report.add("closed_later_p50_s", fixed(pct(later, 0.5), 2));
    report.add("closed_later_max_s", fixed(later.empty() ? 0 : later.back(), 2));
    report.add("still_open", open);
    report.add("ends", tally(ends));
    report.add("replied", replied);
    report.add("replies", tally(replies));
    report.add("held_s", fixed(heldMs / 1000, 1));
    // Log lines by their time stamp ("YYYY/MM/DD HH:MM:SS ").
    const auto lines = logLinesFrom(logAt);
    std::map<std::string, int> perSecond;
    // The first 19 characters are the stamp down to the second, so lines of the same second share
    // a key. A line without a stamp is counted under its own first 19 characters.
    for (auto& l : lines) ++perSecond[l.substr(0, 19)];
    int maxPerSecond = 0;
    for (auto& [s, n] : perSecond) maxPerSecond = std::max(maxPerSecond, n);
    report.add("log_lines", lines.size());
    report.add("log_lines_per_s_mean",
               fixed(static_cast<double>(lines.size()) / (heldMs / 1000), 1));
    report.add("log_lines_per_s_max", maxPerSecond);
    if (!lines.empty()) report.add("log_first", lines.front().substr(0, 120));
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- round trips of a neighbour ----------------------------------------------------

// A client doing GetChipIdentifier round trips on a thread of its own, every
// `every` (0: back to back), its times kept by phase (0, 1 or 2).
class Neighbour {
public:
    explicit Neighbour(Clock::duration every) : every_(every) {
        // Starts the client and, below, waits up to 5 s for its handshake, so that the first phase
        // holds round trips and not the connect.
        spawn(loop_.ioc, [this]() -> awaitable<void> {
            error_ = co_await ws_.open();
            ready_ = true;
            if (!error_.empty()) co_return;
            auto next = Clock::now();
            for (long n = 0; !stop_; ++n) {
                const std::string id = "n" + std::to_string(n);
                const auto t = Clock::now();
                error_code ec = co_await ws_.send(rpc(id, "GetChipIdentifier", "[]"));
                Frame f;
                if (!ec) ec = co_await ws_.next(f);
                // With one request in flight at a time, the next message has to be the answer to
                // it. Anything else, a notification included, ends the client with the text as its
                // error, since later times could no longer be matched to their requests.
                if (ec || f.payload.rfind("{\"id\":\"" + id + "\"", 0) != 0) {
                    error_ = ec ? endName(ec) : "answer_" + f.payload.substr(0, 60);
                    co_return;
                }
                // The phase is read when the answer arrives: a request sent in phase 0 and
                // answered in phase 1 counts for phase 1.
                us_[phase_.load()].push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t).count());
                if (every_ > Clock::duration::zero()) {
                    // Keeps to a fixed schedule. After a round trip of 35 ms with a step of 10 ms
                    // the next moments are already past, so the following requests go out without
                    // a pause until the schedule is reached again.
                    next += every_;
                    asio::steady_timer tm(loop_.ioc, next);
                    co_await tm.async_wait(tok);
                }
            }
        });
        for (auto t0 = Clock::now(); !ready_ && msSince(t0) < 5000;)
            std::this_thread::sleep_for(1ms);
    }
    void phase(int p) { phase_ = p; }
    // Stops the client; the times of each phase.
    std::vector<std::vector<double>> stop() {
        stop_ = true;
        // Gives a round trip in flight time to finish, so that our own close does not normally
        // show up as an error. The times are read after the loop's thread has been joined.
        std::this_thread::sleep_for(50ms);
        loop_.run([this] { ws_.close(); });
        loop_.stop();
        return {us_[0], us_[1], us_[2]};
    }
    // To be read after stop(), because until then the loop may still write the string.
    const std::string& error() const { return error_; }

private:
    Clock::duration every_;
    Loop loop_;
    Ws ws_{loop_.ioc.get_executor()};
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> phase_{0};
    std::vector<double> us_[3];
    std::string error_;
};

// ---- 8. jobs -----------------------------------------------------------------------

// 10 connections each send 100,000 EncodeFromQueue as fast as they can, while
// an 11th does one round trip every 10 ms.
int jobs(int senders, long each) {
    snapshot("before_");
    Neighbour nb(10ms);
    std::this_thread::sleep_for(2s);  // its quiet round trips: phase 0
    nb.phase(1);
    struct Sender {
        std::unique_ptr<Loop> loop;
        std::unique_ptr<Ws> ws;
        std::atomic<long> sent{0}, answers{0}, tooMany{0}, completed{0}, otherNotes{0};
        std::atomic<bool> ended{false};
        std::string end;
    };
    std::vector<Sender> ss(static_cast<std::size_t>(senders));
    RssPeak peak;
    const auto t0 = Clock::now();
    for (auto& s : ss) {
        // Each sender has a thread of its own, so that the load is not limited by a single client
        // thread.
        s.loop = std::make_unique<Loop>();
        s.ws = std::make_unique<Ws>(s.loop->ioc.get_executor());
        spawn(s.loop->ioc, [&s, each]() -> awaitable<void> {
            std::string err = co_await s.ws->open();
            Frame f;
            error_code ec;
            if (err.empty()) ec = co_await s.ws->send(rpc("c", "ConnectToReader", "[\"r\"]"));
            if (err.empty() && !ec) ec = co_await s.ws->next(f);
            if (!err.empty() || ec) {
                s.end = err.empty() ? endName(ec) : err;
                s.ended = true;
                co_return;
            }
            // Answers have to be read while requests are sent. If nobody took them, the buffers on
            // both sides would fill and the sending would stand still.
            spawn(s.loop->ioc, [&s]() -> awaitable<void> {
                Frame f;
                for (;;) {
                    error_code ec = co_await s.ws->next(f);
                    if (ec || f.opcode == 0x8) {
                        s.end = ec ? endName(ec) : "close_" + std::to_string(f.closeCode());
                        break;
                    }
                    // Answers start with their id, and notifications are told apart by the text
                    // they contain. The order matters: the first test keeps an answer that happens
                    // to mention one of these texts from being counted as a notification.
                    if (f.payload.rfind("{\"id\":", 0) == 0)
                        ++s.answers;
                    else if (f.payload.find("Too many jobs in progress") != std::string::npos)
                        ++s.tooMany;
                    else if (f.payload.find("ProcessCompleted") != std::string::npos)
                        ++s.completed;
                    else
                        ++s.otherNotes;
                }
                s.ended = true;
            });
            // Frames go out 64 to a write: as fast as the socket takes them.
            std::string batch;
            for (long n = 0; n < each;) {
                batch.clear();
                // The batches are full until the last one: 100,000 requests are 1,562 batches of
                // 64 and one of 32.
                for (int k = 0; k < 64 && n < each; ++k, ++n)
                    appendFrame(batch, 0x1, true,
                                rpc("e" + std::to_string(n), "EncodeFromQueue", "[\"T1\",null]"));
                if (co_await s.ws->write(batch)) break;
                // Counts whole batches that the socket has taken; a batch whose write failed is
                // left out.
                s.sent = n;
            }
        });
    }
    auto sum = [&](std::atomic<long> Sender::*m) {
        long t = 0;
        for (auto& s : ss) t += (s.*m).load();
        return t;
    };
    auto allEnded = [&] {
        return std::all_of(ss.begin(), ss.end(), [](auto& s) { return s.ended.load(); });
    };
    auto lastReport = Clock::now();
    // The target is answers and not sent requests, 10 times 100,000 by default. It also stops when
    // the connections have all ended, as no more answers can come then, or after 120 s.
    while (sum(&Sender::answers) < senders * each && !allEnded() && msSince(t0) < 120000) {
        std::this_thread::sleep_for(10ms);
        if (msSince(lastReport) > 5000) {
            lastReport = Clock::now();
            say(std::to_string(sum(&Sender::answers)) + " answers, " +
                std::to_string(sum(&Sender::tooMany)) + " refusals so far");
        }
    }
    // Taken before the pause, so that answers_per_s is not lowered by the time in which only
    // leftover jobs finish.
    const double floodS = msSince(t0) / 1000;
    nb.phase(2);  // not counted
    // Jobs still running finish within their 2 s.
    std::this_thread::sleep_for(2500ms);
    report.add("senders", senders);
    report.add("sent", sum(&Sender::sent));
    report.add("answers", sum(&Sender::answers));
    report.add("flood_s", fixed(floodS, 2));
    report.add("answers_per_s", fixed(static_cast<double>(sum(&Sender::answers)) / floodS, 0));
    report.add("too_many_jobs", sum(&Sender::tooMany));
    report.add("completed", sum(&Sender::completed));
    report.add("other_notifications", sum(&Sender::otherNotes));
    std::map<std::string, int> ends;
    // The text is read only when the flag is set, because the sender's loop may still be writing
    // it otherwise.
    for (auto& s : ss) ++ends[s.ended ? s.end : "open"];
    report.add("sender_ends", tally(ends));
    report.add("peak_rss_kib", peak.stop());
    auto times = nb.stop();
    if (!nb.error().empty()) report.add("neighbour_error", nb.error());
    latencies("quiet_", times[0]);
    latencies("neighbour_", times[1]);
    for (auto& s : ss) {
        s.loop->run([&s] { s.ws->close(); });
        s.loop->stop();
    }
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 9. large-neighbour ----------------------------------------------------------------

// One client sends a 16 MiB request every 200 ms for 10 s while a neighbour
// does round trips back to back.
int largeNeighbour() {
    snapshot("before_");
    const std::size_t size = 16 * kMiB;
    // Size and keep are equal here, so the message is complete and the service has to take in and
    // answer all of it.
    const BigMessage m = bigMessage("{\"id\":\"L\",\"method\":\"GetChipIdentifier\",\"args\":[\"",
                                    'a', "\"]}", size, size);
    Neighbour nb(Clock::duration::zero());
    std::this_thread::sleep_for(2s);  // quiet round trips: phase 0
    Loop loop;
    Ws ws(loop.ioc.get_executor());
    std::atomic<int> sent{0}, answered{0};
    std::atomic<bool> over{false};
    std::string end = "open";
    std::vector<double> writeMs;
    RssPeak peak;
    nb.phase(1);
    const auto t0 = Clock::now();
    spawn(loop.ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            end = err;
            over = true;
            co_return;
        }
        spawn(loop.ioc, [&]() -> awaitable<void> {
            Frame f;
            for (;;) {
                error_code ec = co_await ws.next(f);
                if (ec || f.opcode == 0x8) {
                    end = ec ? endName(ec) : "close_" + std::to_string(f.closeCode());
                    break;
                }
                ++answered;
            }
        });
        for (int k = 0; k < 50; ++k) {
            // Planned from t0 in steps of 200 ms: the first goes out at 0 s and the last at 9.8 s.
            // When a write takes longer than a step, the next one follows without a pause.
            asio::steady_timer t(loop.ioc, t0 + k * 200ms);
            co_await t.async_wait(tok);
            const auto w = Clock::now();
            const std::array<asio::const_buffer, 2> bufs{asio::buffer(m.head),
                                                         asio::buffer(m.payload)};
            auto [ec, n] = co_await asio::async_write(ws.sock, bufs, tok);
            if (ec) break;
            // The time until the socket has taken the message, which is not yet the time of the
            // answer. Answers are only counted, by the reader above.
            writeMs.push_back(msSince(w));
            ++sent;
        }
        over = true;
    });
    while (!over && msSince(t0) < 30000) std::this_thread::sleep_for(10ms);
    // Lets the service finish messages it has already received, so that a slow answer is not
    // mistaken for a missing one.
    for (auto w = Clock::now(); answered < sent && msSince(w) < 5000;)
        std::this_thread::sleep_for(10ms);
    const double loadedS = msSince(t0) / 1000;
    auto times = nb.stop();
    report.add("large_sent", sent.load());
    report.add("large_answered", answered.load());
    report.add("large_end", end);
    report.add("loaded_s", fixed(loadedS, 1));
    report.add("large_write_p50_ms", fixed(pct(writeMs, 0.5)));
    report.add("large_write_max_ms", fixed(writeMs.empty() ? 0 : writeMs.back()));
    report.add("peak_rss_kib", peak.stop());
    if (!nb.error().empty()) report.add("neighbour_error", nb.error());
    latencies("quiet_", times[0]);
    latencies("neighbour_", times[1]);
    loop.run([&] { ws.close(); });
    loop.stop();
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

// ---- 10. log-injection --------------------------------------------------------------------

// A card type with a new line, a forged time stamp and a terminal escape.
int logInjection() {
    snapshot("before_");
    const std::uintmax_t logAt = logSize();
    asio::io_context ioc;
    Ws ws(ioc.get_executor());
    std::string attach = "none", set = "none";
    spawn(ioc, [&]() -> awaitable<void> {
        const std::string err = co_await ws.open();
        if (!err.empty()) {
            attach = err;
            co_return;
        }
        Frame f;
        error_code ec = co_await ws.send(rpc("1", "ConnectToReader", "[\"r\"]"));
        if (!ec) ec = co_await ws.next(f);
        attach = outcome(ec, f);
        if (ec) co_return;
        ec = co_await ws.send(
            rpc("2", "SetCardType", R"(["r","x\n2026/01/01 00:00:00 forged line\u001b[31m"])"));
        if (!ec) ec = co_await ws.next(f);
        set = ec ? endName(ec) : f.payload;
    });
    ioc.run_for(5s);
    ws.close();
    // Gives the service time to write its log line before the file is read.
    std::this_thread::sleep_for(300ms);
    const auto lines = logLinesFrom(logAt);
    int forged = 0;
    bool esc = false;
    std::string line;
    for (auto& l : lines) {
        // A line can begin with the forged stamp only if the line feed reached the log as it was.
        // The escape is looked for as the raw byte, so one written out as text does not count.
        forged += l.rfind("2026/01/01", 0) == 0;
        esc = esc || l.find('\x1b') != std::string::npos;
        // The last matching line wins. It goes into the report through token, which shows a raw
        // control byte as <0x1b> and leaves an escape spelled out as text unchanged.
        if (l.find("Card type set to") != std::string::npos) line = l;
    }
    report.add("attach", attach);
    report.add("set_answer", set);
    report.add("log_lines", lines.size());
    report.add("lines_starting_2026_01_01", forged);
    report.add("esc_in_log", esc ? "yes" : "no");
    report.add("logged", line.empty() ? std::string("none") : line);
    afterRelease(beforeFds);
    endOfRun();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: %s MODE --port P --pid PID [--log FILE] [--pcscd-pid N --card-port N]\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // Options come in pairs of name and value. A name without a value at the end and names not
    // listed here are passed over silently.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--port")
            args.port = std::stoi(v);
        else if (k == "--pid")
            args.pid = std::stoi(v);
        else if (k == "--log")
            args.log = v;
        else if (k == "--pcscd-pid")
            args.pcscdPid = std::stoi(v);
        else if (k == "--card-port")
            args.cardPort = std::stoi(v);
        else if (k == "--count")
            args.count = std::stoi(v);
    }
    // Checked before a scenario starts, since its figures are read from this process and would
    // mean nothing for one that is not there.
    if (args.port <= 0 || args.pid <= 0 || !alive(args.pid)) {
        std::fprintf(stderr, "%s: no service at --port/--pid\n", mode.c_str());
        return 2;
    }
    auto count = [](int n) { return args.count > 0 ? args.count : n; };
    int rc = 2;
    if (mode == "header")
        rc = header();
    else if (mode == "contexts")
        rc = contexts(count(250));
    else if (mode == "headers-held")
        rc = headersHeld(count(3000));
    else if (mode == "frames-held")
        rc = framesHeld(count(128));
    else if (mode == "zeros")
        rc = zeros();
    else if (mode == "pong-fragments")
        rc = pongFragments();
    else if (mode == "idle-http")
        rc = idleHttp(count(20000));
    else if (mode == "jobs")
        rc = jobs(10, 100000);
    else if (mode == "large-neighbour")
        rc = largeNeighbour();
    else if (mode == "log-injection")
        rc = logInjection();
    else
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    // Figures are printed only for a scenario that ran through, so a failed start leaves standard
    // output empty and shows in the exit code.
    if (rc == 0) report.print();
    // _Exit does not flush the stdio buffers, so this has to happen before it.
    std::fflush(stdout);
    // Detached helpers (a PC/SC call that never came back) must not hold the exit.
    std::_Exit(rc);
}
