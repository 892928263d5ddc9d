// The SCard methods against the real pcscd with the vpcd driver and our
// virtual cards: contexts of one connection and of two share a reader as
// PC/SC says, dispositions reach the card, status changes follow cards,
// waits end by their limit or by SCardCancel, PC/SC's response codes reach
// the answers, and a client that goes leaves nothing held.
#include "readers/scard.h"

#include <sys/socket.h>

#include <functional>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/service.h"
#include "common/codec.h"
#include "common/settings.h"
#include "pcsc/pcsc.h"
#include "process.h"
#include "procfs.h"
#include "real_service.h"
#include "scard_mix.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

const std::string kR0 = kReader0;
const std::string kR1 = kReader1;
constexpr const char* kSharing = R"({"code":"0x8010000B","name":"sharing-violation","ok":false})";
constexpr const char* kResetCard = R"({"code":"0x80100068","name":"reset-card","ok":false})";
constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kNineZero = R"({"data":"kAA=","ok":true})";

// A number member of an answer, or -1.
int64_t member(const std::string& answer, const char* name) {
    bj::error_code ec;
    bj::value v = bj::parse(answer, ec);
    if (ec || !v.is_object() || !v.as_object().contains(name)) return -1;
    const bj::value& m = v.as_object().at(name);
    return m.is_int64() ? m.as_int64() : m.is_uint64() ? static_cast<int64_t>(m.as_uint64()) : -1;
}

// The reader states of a status-change answer, by position.
bj::array readers(const std::string& answer) {
    bj::error_code ec;
    bj::value v = bj::parse(answer, ec);
    if (ec || !v.is_object() || !v.as_object().contains("readers")) return {};
    return v.as_object().at("readers").as_array();
}

std::string text(const bj::array& states, std::size_t i, const char* name) {
    const bj::value* v = i < states.size() ? states[i].as_object().if_contains(name) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : "<none>";
}

uint32_t eventState(const bj::array& states, std::size_t i) {
    return i < states.size()
               ? static_cast<uint32_t>(states[i].at("eventState").to_number<int64_t>())
               : 0;
}

std::string q(const std::string& s) {
    return "\"" + s + "\"";
}

// ---- status changes, as PC/SC answers them ------------------------------

// What libpcsclite answers a context of this process for these reader states
// and time limit, in the service's words.
std::string directAnswer(const pcsc::Context& ctx,
                         const std::vector<std::pair<std::string, uint32_t>>& asked,
                         DWORD timeout = 0) {
    std::vector<SCARD_READERSTATE> rs(asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
        rs[i] = SCARD_READERSTATE{};
        rs[i].szReader = asked[i].first.c_str();
        rs[i].dwCurrentState = asked[i].second;
    }
    const LONG rv =
        SCardGetStatusChange(ctx.handle(), timeout, rs.data(), static_cast<DWORD>(rs.size()));
    bj::object o;
    if (rv != SCARD_S_SUCCESS) {
        o["code"] = fmt::format("0x{:08X}", static_cast<uint32_t>(rv));
        if (auto name = readers::responseName(rv); !name.empty()) o["name"] = name;
        o["ok"] = false;
        return bj::serialize(o);
    }
    bj::array out;
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const uint32_t ev = static_cast<uint32_t>(rs[i].dwEventState);
        bj::object r;
        r["atr"] = codec::base64Encode(std::vector<uint8_t>(
            rs[i].rgbAtr, rs[i].rgbAtr + std::min<DWORD>(rs[i].cbAtr, sizeof rs[i].rgbAtr)));
        r["count"] = ev >> 16;
        r["eventState"] = ev;
        r["reader"] = asked[i].first;
        out.emplace_back(std::move(r));
    }
    o["ok"] = true;
    o["readers"] = std::move(out);
    return bj::serialize(o);
}

// The arguments of SCardGetStatusChange on context ctx.
std::string statusArgs(int ctx, const std::vector<std::pair<std::string, uint32_t>>& asked,
                       const std::string& timeout) {
    bj::array states;
    for (const auto& [reader, current] : asked) {
        bj::object s;
        s["reader"] = reader;
        s["currentState"] = current;
        states.emplace_back(std::move(s));
    }
    return "[" + std::to_string(ctx) + "," + bj::serialize(states) + "," + timeout + "]";
}

// The same answer as JSON text in its normal form: the service's and the
// direct one's, compared as values.
std::string normal(const std::string& answer) {
    bj::error_code ec;
    bj::value v = bj::parse(answer, ec);
    if (ec || !v.is_object()) return answer;
    bj::object sorted;
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) sorted[k] = v.as_object().at(k);
    return bj::serialize(sorted);
}

// The state of a reader as a status change reports it now, without the
// changed bit: what a page that has just looked passes as its current state.
uint32_t stateNow(const pcsc::Context& ctx, const std::string& reader) {
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    SCardGetStatusChange(ctx.handle(), 0, &rs, 1);
    return static_cast<uint32_t>(rs.dwEventState) & ~uint32_t{SCARD_STATE_CHANGED};
}

struct Scard : RealServiceTest {
    int establish(WsClient& c) {
        const std::string r = c.result("SCardEstablishContext", "[]");
        EXPECT_GT(member(r, "context"), 0) << r;
        return static_cast<int>(member(r, "context"));
    }
    // SCardConnect's answer.
    std::string connect(WsClient& c, int ctx, const std::string& reader,
                        const char* share = "shared", const char* protocols = R"(["t0","t1"])") {
        return c.result("SCardConnect", "[" + std::to_string(ctx) + "," + q(reader) + "," +
                                            q(share) + "," + protocols + "]");
    }
    int handle(WsClient& c, int ctx, const std::string& reader, const char* share = "shared") {
        const std::string r = connect(c, ctx, reader, share);
        EXPECT_GT(member(r, "handle"), 0) << r;
        return static_cast<int>(member(r, "handle"));
    }
    static std::string on(int ctx, int h, const std::string& rest = "") {
        return "[" + std::to_string(ctx) + "," + std::to_string(h) + rest + "]";
    }
    std::string transmit(WsClient& c, int ctx, int h) {
        return c.result("SCardTransmit", on(ctx, h, ",[0,164,4,0]"));
    }
    // Threads of the service with no client, to come back to.
    void settle() {
        client()->result("ListReaders", "[]");
        std::this_thread::sleep_for(300ms);
        threads = threadCount(service->pid());
    }
    bool threadsBackWithin(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (threadCount(service->pid()) != threads) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    int threads = 0;
    // A card handle of another program that a wait's change lets go.
    pcsc::Card* heldCard = nullptr;
};

// Two contexts, on one connection and on two: an exclusive handle in one
// keeps the other out, shared handles in both reach the card, and a
// transaction in one holds the other connection's exchanges until it ends.
// On one connection (one page), an exchange that would wait for the page's
// own transaction is refused at once, through whichever context.
TEST_F(Scard, TwoContextsShareAReaderAsPcscSays) {
    ASSERT_TRUE(card0.insert());
    for (bool twoConnections : {false, true}) {
        SCOPED_TRACE(twoConnections ? "two connections" : "one connection");
        auto a = client();
        auto other = twoConnections ? client() : nullptr;
        WsClient& b = twoConnections ? *other : *a;
        const int ca = establish(*a), cb = establish(b);

        const int ha = handle(*a, ca, kR0, "exclusive");
        EXPECT_EQ(connect(b, cb, kR0), kSharing);
        EXPECT_EQ(connect(b, cb, kR0, "exclusive"), kSharing);
        ASSERT_EQ(a->result("SCardDisconnect", on(ca, ha, ",\"leave\"")), kOk);

        const int h1 = handle(*a, ca, kR0), h2 = handle(b, cb, kR0), h3 = handle(*a, ca, kR0);
        card0.clearCommands();
        EXPECT_EQ(transmit(*a, ca, h1), kNineZero);
        EXPECT_EQ(transmit(b, cb, h2), kNineZero);
        EXPECT_EQ(card0.commands().size(), 2u);

        ASSERT_EQ(a->result("SCardBeginTransaction", on(ca, h1)), kOk);
        EXPECT_EQ(
            transmit(*a, ca, h3),
            R"({"code":"0x8010000B","name":"sharing-violation","ok":false,"refused":"Reader \"Virtual PCD 00 00\" is in a transaction through handle )" +
                std::to_string(h1) +
                R"( of this connection, which would wait for this call: end that one first"})");
        card0.clearCommands();
        if (twoConnections) {
            // Another connection (another page: neither has an origin) waits
            // for the transaction's end.
            b.sendText(rpc("t", "SCardTransmit", on(cb, h2, ",[0,164,4,0]")));
            std::this_thread::sleep_for(400ms);
            EXPECT_TRUE(card0.commands().empty()) << "reached the card in the other's transaction";
            const auto ended = Clock::now();
            a->sendText(rpc("e", "SCardEndTransaction", on(ca, h1, ",\"leave\"")));
            EXPECT_EQ(a->read(3s).value_or(""),
                      R"({"id":"e","method":"","args":null,"result":{"ok":true}})");
            EXPECT_EQ(
                b.read(3s).value_or(""),
                std::string(R"({"id":"t","method":"","args":null,"result":)") + kNineZero + "}");
            EXPECT_LT(Clock::now() - ended, bound(500ms));
            EXPECT_EQ(card0.commands().size(), 1u);
        } else {
            // On one connection the other context's exchange, and the first
            // context's the other way round, would wait for a transaction
            // only this page can end: both are refused at once.
            for (auto [ctx, h, holder] : {std::tuple{cb, h2, h1}, std::tuple{ca, h1, h2}}) {
                if (holder == h2) {
                    ASSERT_EQ(a->result("SCardEndTransaction", on(ca, h1)), kOk);
                    ASSERT_EQ(b.result("SCardBeginTransaction", on(cb, h2)), kOk);
                }
                EXPECT_EQ(
                    transmit(*a, ctx, h),
                    R"({"code":"0x8010000B","name":"sharing-violation","ok":false,"refused":"Reader \"Virtual PCD 00 00\" is in a transaction through handle )" +
                        std::to_string(holder) +
                        R"( of this connection, which would wait for this call: end that one first"})");
            }
            ASSERT_EQ(b.result("SCardEndTransaction", on(cb, h2)), kOk);
            EXPECT_EQ(transmit(*a, ca, h1), kNineZero);
            EXPECT_EQ(card0.commands().size(), 1u);
        }
        EXPECT_EQ(a->result("SCardReleaseContext", "[" + std::to_string(ca) + "]"), kOk);
        EXPECT_EQ(b.result("SCardReleaseContext", "[" + std::to_string(cb) + "]"), kOk);
    }
}

// What the card sees of each disposition: a transaction's end and a
// handle's disconnect reset it or power it down as asked, and a handle that
// saw its card reset says so until it reconnects.
TEST_F(Scard, DispositionsReachTheCard) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    const int ctx = establish(*c);
    const int h = handle(*c, ctx, kR0);
    const struct {
        const char* disposition;
        std::string answer;
        int resets, powerDowns;
        std::string next;  // the next exchange on the handle
    } ends[] = {
        {"leave", kOk, 0, 0, kNineZero},
        {"reset", kOk, 1, 0, kResetCard},
        {"unpower", kOk, 0, 1, kResetCard},
        {"eject", R"({"code":"0x8010001F","name":"unsupported-feature","ok":false})", 0, 0,
         kNineZero},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(std::string("end transaction: ") + e.disposition);
        const int resets = card0.resets(), downs = card0.powerDowns();
        ASSERT_EQ(c->result("SCardBeginTransaction", on(ctx, h)), kOk);
        EXPECT_EQ(c->result("SCardEndTransaction", on(ctx, h, "," + q(e.disposition))), e.answer);
        // The card has seen everything before the exchange once it is answered.
        EXPECT_EQ(transmit(*c, ctx, h), e.next);
        EXPECT_EQ(card0.resets() - resets, e.resets);
        EXPECT_EQ(card0.powerDowns() - downs, e.powerDowns);
        if (e.next != kNineZero) {
            EXPECT_EQ(c->result("SCardReconnect", on(ctx, h, R"(,"shared",["t0","t1"],"leave")")),
                      R"({"ok":true,"protocol":"t0"})");
        }
        c->result("SCardEndTransaction", on(ctx, h));
    }
    // A handle that goes resets the card for the handles that stay.
    const struct {
        const char* disposition;
        int resets;
        std::string next;
    } disconnects[] = {
        {"leave", 0, kNineZero},
        {"reset", 1, kResetCard},
    };
    for (const auto& d : disconnects) {
        SCOPED_TRACE(std::string("disconnect: ") + d.disposition);
        const int gone = handle(*c, ctx, kR0);
        const int resets = card0.resets();
        EXPECT_EQ(c->result("SCardDisconnect", on(ctx, gone, "," + q(d.disposition))), kOk);
        EXPECT_EQ(transmit(*c, ctx, h), d.next);
        EXPECT_EQ(card0.resets() - resets, d.resets);
        EXPECT_EQ(transmit(*c, ctx, gone),
                  R"({"code":"0x80100003","ok":false,"refused":"No handle )" +
                      std::to_string(gone) + " on context " + std::to_string(ctx) + "\"}");
        c->result("SCardReconnect", on(ctx, h, R"(,"shared",["t0","t1"],"leave")"));
    }
}

// A status change over both readers and the PnP reader sees a card come and
// go with its flags, its ATR and a count that moves; a time limit answers
// the timeout code, SCardCancel ends a wait without one, and the context
// goes on. Meanwhile the connection reads on, and other connections are
// answered at once.
TEST_F(Scard, StatusChangesFollowTheCards) {
    auto c = client();
    const int ctx = establish(*c);
    const std::string id = std::to_string(ctx);
    const std::string pnp = R"({"reader":"\\\\?PnP?\\Notification"})";
    auto states = [&](uint32_t s0, uint32_t s1) {
        return "[{\"reader\":" + q(kR0) + ",\"currentState\":" + std::to_string(s0) +
               "},{\"reader\":" + q(kR1) + ",\"currentState\":" + std::to_string(s1) + "}," + pnp +
               "]";
    };
    const std::string first =
        c->result("SCardGetStatusChange", "[" + id + "," + states(0, 0) + ",0]");
    bj::array s = readers(first);
    ASSERT_EQ(s.size(), 3u) << first;
    EXPECT_EQ(text(s, 0, "reader"), kR0);
    EXPECT_EQ(text(s, 2, "reader"), "\\\\?PnP?\\Notification");
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(eventState(s, i) & 0xFFFF, uint32_t{SCARD_STATE_EMPTY | SCARD_STATE_CHANGED})
            << i;
        EXPECT_EQ(s[i].at("count").to_number<int64_t>(), eventState(s, i) >> 16);
        EXPECT_EQ(text(s, i, "atr"), "");
    }
    uint32_t s0 = eventState(s, 0), s1 = eventState(s, 1);

    // A card comes, then goes.
    for (bool insert : {true, false}) {
        SCOPED_TRACE(insert ? "insertion" : "removal");
        c->sendText(rpc("w", "SCardGetStatusChange", "[" + id + "," + states(s0, s1) + "]"));
        std::thread change([&] {
            std::this_thread::sleep_for(300ms);
            if (insert)
                card0.insert();
            else
                card0.remove(false);
        });
        const std::string answer = c->read(5s).value_or("");
        change.join();
        const std::string prefix = R"({"id":"w","method":"","args":null,"result":)";
        ASSERT_EQ(answer.rfind(prefix, 0), 0u) << answer;
        s = readers(answer.substr(prefix.size(), answer.size() - prefix.size() - 1));
        ASSERT_EQ(s.size(), 3u) << answer;
        const uint32_t want =
            (insert ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY) | SCARD_STATE_CHANGED;
        EXPECT_EQ(eventState(s, 0) & want, want) << answer;
        EXPECT_GT(eventState(s, 0) >> 16, s0 >> 16) << answer;  // the count moved
        EXPECT_EQ(text(s, 0, "atr"), insert ? "OwIUUA==" : "") << answer;
        EXPECT_EQ(eventState(s, 1) & SCARD_STATE_CHANGED, 0u) << answer;
        s0 = eventState(s, 0) & ~uint32_t{SCARD_STATE_CHANGED};
    }

    // Nothing changes: the limit, then SCardCancel.
    auto t0 = Clock::now();
    EXPECT_EQ(c->result("SCardGetStatusChange", "[" + id + "," + states(s0, s1) + ",300]"),
              R"({"code":"0x8010000A","ok":false})");
    EXPECT_GE(Clock::now() - t0, 300ms);
    c->sendText(rpc("w", "SCardGetStatusChange", "[" + id + "," + states(s0, s1) + "]"));
    std::this_thread::sleep_for(200ms);
    {
        // Another context of the same connection is not held up by the wait.
        t0 = Clock::now();
        const int octx = establish(*c);
        EXPECT_EQ(c->result("SCardListReaders", "[" + std::to_string(octx) + "]"),
                  R"({"ok":true,"readers":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
        EXPECT_EQ(c->result("SCardReleaseContext", "[" + std::to_string(octx) + "]"), kOk);
        EXPECT_LT(Clock::now() - t0, bound(300ms));
    }
    c->sendText(rpc("c", "SCardCancel", "[" + id + "]"));
    // The cancel is answered at once, the wait as it ends.
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(c->read(3s).value_or(""));
    EXPECT_EQ(answers,
              (std::set<std::string>{
                  R"({"id":"w","method":"","args":null,"result":{"code":"0x80100002","ok":false}})",
                  R"({"id":"c","method":"","args":null,"result":{"ok":true}})"}));
    EXPECT_EQ(c->result("SCardListReaders", "[" + id + "]"),
              R"({"ok":true,"readers":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
    // A cancel that finds nothing waiting ends nothing later.
    EXPECT_EQ(c->result("SCardCancel", "[" + id + "]"), kOk);
    t0 = Clock::now();
    EXPECT_EQ(c->result("SCardGetStatusChange", "[" + id + "," + states(s0, s1) + ",300]"),
              R"({"code":"0x8010000A","ok":false})");
    EXPECT_GE(Clock::now() - t0, 300ms);
}

// PC/SC's response codes reach the answers as they are.
TEST_F(Scard, ResponseCodesReachTheAnswer) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    const int ctx = establish(*c);
    const struct {
        const char* what;
        std::function<std::string()> act;
        std::string answer;
    } cases[] = {
        {"an empty reader", [&] { return connect(*c, ctx, kR1); },
         R"({"code":"0x8010000C","name":"no-smartcard","ok":false})"},
        {"an unknown reader", [&] { return connect(*c, ctx, "Nope"); },
         R"({"code":"0x80100009","name":"unknown-reader","ok":false})"},
        {"no protocol for a shared handle", [&] { return connect(*c, ctx, kR0, "shared", "[]"); },
         R"({"code":"0x8010000F","name":"proto-mismatch","ok":false})"},
        {"a direct handle", [&] { return connect(*c, ctx, kR1, "direct", "null").substr(0, 10); },
         R"({"handle":)"},
        // After an exchange, an empty command would reach the reader's
        // driver and never come back: it is refused before PC/SC.
        {"an empty command",
         [&] {
             const int h = handle(*c, ctx, kR0);
             transmit(*c, ctx, h);
             return c->result("SCardTransmit", on(ctx, h, ",[]"), 3s);
         },
         R"({"code":"0x80100004","ok":false,"refused":"Argument 3 (command) must not be empty"})"},
        {"no transaction to end",
         [&] { return c->result("SCardEndTransaction", on(ctx, handle(*c, ctx, kR0))); },
         R"({"code":"0x80100016","name":"not-transacted","ok":false})"},
        {"a card taken out",
         [&] {
             const int h = handle(*c, ctx, kR0);
             card0.remove();
             const std::string r = transmit(*c, ctx, h);
             card0.insert();
             return r;
         },
         R"({"code":"0x80100069","name":"removed-card","ok":false})"},
        {"a card another handle reset",
         [&] {
             const int h = handle(*c, ctx, kR0), other = handle(*c, ctx, kR0);
             c->result("SCardDisconnect", on(ctx, other, ",\"reset\""));
             return transmit(*c, ctx, h);
         },
         kResetCard},
        {"an attribute the driver does not keep",
         [&] { return c->result("SCardGetAttrib", on(ctx, handle(*c, ctx, kR0), ",65795")); },
         R"({"code":"0x8010001F","name":"unsupported-feature","ok":false})"},
        {"an unknown context", [&] { return c->result("SCardListReaders", "[99]"); },
         R"({"code":"0x80100003","ok":false,"refused":"No context 99 on this connection"})"},
        {"an unknown handle", [&] { return transmit(*c, ctx, 999); },
         R"({"code":"0x80100003","ok":false,"refused":"No handle 999 on context )" +
             std::to_string(ctx) + "\"}"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        EXPECT_EQ(cs.act(), cs.answer);
    }
}

// The connection's end takes everything its contexts held: a wait without
// a limit is cancelled, a transaction and an exclusive handle are let go,
// and the contexts' threads end.
TEST_F(Scard, AClientThatGoesLeavesNothingHeld) {
    ASSERT_TRUE(card0.insert());
    settle();
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "its socket closed" : "a close frame");
        auto c = client();
        const int held = establish(*c), waiting = establish(*c);
        const int h = handle(*c, held, kR0, "exclusive");
        ASSERT_EQ(c->result("SCardBeginTransaction", on(held, h)), kOk);
        c->sendText(rpc(
            "w", "SCardGetStatusChange",
            "[" + std::to_string(waiting) + ",[{\"reader\":" + q(kR1) + ",\"currentState\":16}]]"));
        std::this_thread::sleep_for(200ms);
        const auto gone = Clock::now();
        if (reset) {
            c.reset();
        } else {
            c->close(1000);
            c.reset();
        }
        pcsc::Context ctx;
        pcsc::Card card;
        ASSERT_TRUE(pcsc::Context::establish(ctx).ok());
        pcsc::Status st;
        while ((st = ctx.connect(kR0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, card)).code ==
                   SCARD_E_SHARING_VIOLATION &&
               Clock::now() - gone < bound(2s))
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(st.ok()) << st.text();
        EXPECT_LT(Clock::now() - gone, bound(1s));
        card.disconnect();
        EXPECT_TRUE(threadsBackWithin(bound(2s)))
            << threadCount(service->pid()) << " threads, " << threads << " before";
    }
}

// Contexts are bound 8 a connection, and take a place in the service's
// budget of PC/SC contexts only while they hold a card: each context that
// connects takes one, but a connection's first, which is its own thread's,
// whose place it shares; past the budget a connect is refused and the line
// written; a context whose last handle goes gives its place back, and so do
// the connections as they go.
TEST_F(Scard, ContextsTakeAPlaceInTheBudgetWhileTheyHoldACard) {
    settle();
    const std::string busy =
        R"({"code":"0x80100031","name":"server-too-busy","ok":false,"refused":"PC/SC context limit reached"})";
    std::vector<std::unique_ptr<WsClient>> clients;
    int held = 0, refusedOn = 0;
    std::string refused;
    while (refused.empty() && clients.size() < 20) {
        auto c = client();
        for (int k = 1; k <= 8; ++k) EXPECT_EQ(establish(*c), k);
        EXPECT_EQ(
            c->result("SCardEstablishContext", "[]"),
            R"({"code":"0x80100006","ok":false,"refused":"Too many contexts: a connection may hold 8 at once"})");
        for (int k = 1; k <= 8 && refused.empty(); ++k) {
            const std::string r = connect(*c, k, held % 2 ? kR1 : kR0, "direct", "null");
            if (member(r, "handle") > 0) {
                ++held;
            } else {
                refused = r;
                refusedOn = k;
            }
        }
        clients.push_back(std::move(c));
    }
    EXPECT_EQ(refused, busy);
    EXPECT_EQ(held, 64);
    EXPECT_TRUE(service->waitFor("PC/SC context limit reached (64 in use)\n"));
    // A context of the first connection lets its card go (on reader 1): the
    // refused one takes its place.
    EXPECT_EQ(clients[0]->result("SCardDisconnect", on(8, 8, ",\"leave\"")), kOk);
    const auto until = Clock::now() + bound(1s);
    std::string again;
    do {
        again = connect(*clients.back(), refusedOn, kR1, "direct", "null");
    } while (member(again, "handle") <= 0 && Clock::now() < until);
    EXPECT_GT(member(again, "handle"), 0) << again;
    clients.clear();
    EXPECT_TRUE(threadsBackWithin(bound(2s)))
        << threadCount(service->pid()) << " threads, " << threads << " before";
    EXPECT_EQ(grantedContexts(port), 64);
}

// A thousand pages' contexts, each on a connection of its own (as our
// JavaScript client makes them), all in a status change on one reader at
// the service's defaults: every context is granted, the service holds a few
// of pcscd's clients for all of them, each answers the card's insertion as a
// direct waiter of this process sees it, and once they have gone the budget
// is whole.
TEST_F(Scard, AThousandPagesWaitOnAFewPcscdClients) {
    settle();
    const int pcscdThreads = threadCount(Pcscd::pid());
    pcsc::Context direct;
    ASSERT_TRUE(pcsc::Context::establish(direct).ok());
    const std::vector<std::pair<std::string, uint32_t>> asked{{kR0, stateNow(direct, kR0)}};
    std::vector<std::unique_ptr<RawWsClient>> pages;
    for (int i = 0; i < 1000; ++i) {
        pages.push_back(std::make_unique<RawWsClient>(port));
        pages.back()->frame(0x81, rpc("e", "SCardEstablishContext", "[]"));
    }
    for (auto& p : pages) {
        const auto f = p->next(bound(10s));
        ASSERT_TRUE(f);
        ASSERT_EQ(f->payload,
                  R"({"id":"e","method":"","args":null,"result":{"context":1,"ok":true}})");
        p->frame(0x81, rpc("w", "SCardGetStatusChange", statusArgs(1, asked, "null")));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(threadCount(Pcscd::pid()), pcscdThreads + 4) << "pcscd's clients for the waits";
    std::string directly;
    std::thread t([&] { directly = normal(directAnswer(direct, asked, 10000)); });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(card0.insert());
    t.join();
    const std::string prefix = R"({"id":"w","method":"","args":null,"result":)";
    for (auto& p : pages) {
        const auto f = p->next(bound(5s));
        ASSERT_TRUE(f);
        ASSERT_EQ(f->payload.rfind(prefix, 0), 0u) << f->payload;
        EXPECT_EQ(normal(f->payload.substr(prefix.size(), f->payload.size() - prefix.size() - 1)),
                  directly);
    }
    pages.clear();
    EXPECT_TRUE(threadsBackWithin(bound(3s)))
        << threadCount(service->pid()) << " threads, " << threads << " before";
    EXPECT_EQ(grantedContexts(port), 64);
}

// A context released while it waits in a status change, then the client
// goes at once (RST): the wait ends, the context and its threads go, and so
// round after round, several clients at a time: what pcscd holds for the
// service, the service's threads and the places of its budget come back,
// and new clients are granted every place.
TEST_F(Scard, AReleasedContextThatWaitedLeavesNothingBehind) {
    settle();
    const int pcscdThreads = threadCount(Pcscd::pid());
    const std::string wait = ",[{\"reader\":" + q(kR1) + ",\"currentState\":16}]]";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::pair<std::unique_ptr<RawWsClient>, std::string>> clients;
        for (int i = 0; i < 8; ++i) {
            auto c = std::make_unique<RawWsClient>(port);
            // The first context is at home, on the connection's thread; the
            // second has a worker: each waits in turn.
            c->frame(0x81, rpc("a", "SCardEstablishContext", "[]"));
            c->frame(0x81, rpc("b", "SCardEstablishContext", "[]"));
            ASSERT_TRUE(c->next(bound(3s)) && c->next(bound(3s)));
            const std::string ctx = i % 2 ? "1" : "2";
            c->frame(0x81, rpc("w", "SCardGetStatusChange", "[" + ctx + wait));
            clients.emplace_back(std::move(c), ctx);
        }
        std::this_thread::sleep_for(200ms);
        for (auto& [c, ctx] : clients) {
            c->frame(0x81, rpc("r", "SCardReleaseContext", "[" + ctx + "]"));
            linger l{1, 0};
            setsockopt(c->socket().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        clients.clear();
        EXPECT_TRUE(threadsBackWithin(bound(1s)))
            << threadCount(service->pid()) << " threads, " << threads << " before";
        const auto until = Clock::now() + bound(1s);
        while (threadCount(Pcscd::pid()) != pcscdThreads && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(threadCount(Pcscd::pid()), pcscdThreads) << "pcscd's clients";
    }
    EXPECT_EQ(grantedContexts(port), 64);
    EXPECT_TRUE(threadsBackWithin(bound(1s)));
}

// The calls a connection may have running on its contexts are bounded: one
// more is refused at once, and the connection keeps reading, so that a
// cancel still ends the waits in flight.
TEST_F(Scard, CallsInFlightAreBound) {
    auto c = client();
    const std::string id = std::to_string(establish(*c));
    const std::string wait = "[" + id + ",[{\"reader\":" + q(kR0) +
                             ",\"currentState\":" + std::to_string(SCARD_STATE_EMPTY) + "}]]";
    for (int i = 0; i < 16; ++i)
        c->sendText(rpc("w" + std::to_string(i), "SCardGetStatusChange", wait));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(
        c->result("SCardListReaders", "[" + id + "]"),
        R"({"code":"0x80100006","ok":false,"refused":"Too many calls on the contexts of this connection: it may have 16 running or waiting at once"})");
    EXPECT_NE(c->result("ListReaders", "[]").find(R"("name":"Virtual PCD 00 01")"),
              std::string::npos);
    c->sendText(rpc("c", "SCardCancel", "[" + id + "]"));
    int cancelled = 0;
    for (int i = 0; i < 17; ++i) {
        const std::string a = c->read(3s).value_or("");
        if (a.find(R"("result":{"code":"0x80100002","ok":false})") != std::string::npos)
            ++cancelled;
    }
    EXPECT_EQ(cancelled, 16);
    EXPECT_EQ(c->result("SCardListReaders", "[" + id + "]"),
              R"({"ok":true,"readers":["Virtual PCD 00 00","Virtual PCD 00 01"]})");
}

// A transaction held without an exchange ends after the idle limit, with
// the card reset: another program gets the card, the handle says so, and
// the log says what happened; on every context, the one at home and one with
// a worker, whatever else it is doing (a status change without a limit).
TEST_F(Scard, AnIdleTransactionEndsWithTheCardReset) {
    ASSERT_TRUE(card0.insert());
    const struct {
        const char* what;
        int context;  // 1: at home; 2: with a worker
        bool waiting;
    } cases[] = {
        {"the context at home", 1, false},
        {"a context with a worker", 2, false},
        {"the context at home, waiting for a status change", 1, true},
        {"a context with a worker, waiting for a status change", 2, true},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        auto c = client();
        ASSERT_EQ(establish(*c), 1);
        ASSERT_EQ(establish(*c), 2);
        const int ctx = cs.context;
        const int h = handle(*c, ctx, kR0);
        ASSERT_EQ(c->result("SCardBeginTransaction", on(ctx, h)), kOk);
        const auto begun = Clock::now();
        if (cs.waiting)
            c->sendText(rpc(
                "w", "SCardGetStatusChange",
                "[" + std::to_string(ctx) + ",[{\"reader\":" + q(kR1) + ",\"currentState\":16}]]"));
        pcsc::Context other;
        pcsc::Card card;
        ASSERT_TRUE(pcsc::Context::establish(other).ok());
        ASSERT_TRUE(other.connect(kR0, card).ok());
        EXPECT_TRUE(card.beginTransaction().ok());
        const auto waited = Clock::now() - begun;
        EXPECT_GT(waited, 4s);
        EXPECT_LT(waited, bound(7s));
        card.endTransaction();
        EXPECT_TRUE(service->waitFor("] Transaction on handle " + std::to_string(h) +
                                     " of context " + std::to_string(ctx) +
                                     " ended after 5000 ms without an exchange; the card was "
                                     "reset\n"));
        if (cs.waiting) {
            c->sendText(rpc("c", "SCardCancel", "[" + std::to_string(ctx) + "]"));
            for (int i = 0; i < 2; ++i) c->read(3s);
        }
        EXPECT_EQ(transmit(*c, ctx, h), kResetCard);
    }
}

// Exclusive access is bound as a transaction is: held without an exchange
// for the idle limit, the service makes the handle shared again with the
// card reset, another program gets the card, the log says so, and the page
// hears it on its next call on the handle, which then works on.
TEST_F(Scard, IdleExclusiveAccessEndsWithTheCardReset) {
    ASSERT_TRUE(card0.insert());
    for (int ctx : {1, 2}) {
        SCOPED_TRACE(ctx == 1 ? "the context at home" : "a context with a worker");
        auto c = client();
        ASSERT_EQ(establish(*c), 1);
        ASSERT_EQ(establish(*c), 2);
        const int h = handle(*c, ctx, kR0, "exclusive");
        const auto opened = Clock::now();
        const int resets = card0.resets();
        pcsc::Context other;
        ASSERT_TRUE(pcsc::Context::establish(other).ok());
        pcsc::Card card;
        pcsc::Status st;
        while ((st = other.connect(kR0, card)).code == SCARD_E_SHARING_VIOLATION &&
               Clock::now() - opened < bound(8s))
            std::this_thread::sleep_for(50ms);
        const auto waited = Clock::now() - opened;
        EXPECT_TRUE(st.ok()) << st.text();
        EXPECT_GT(waited, 4s);
        EXPECT_LT(waited, bound(7s));
        card.disconnect();
        EXPECT_TRUE(service->waitFor("] Exclusive access of handle " + std::to_string(h) +
                                     " of context " + std::to_string(ctx) +
                                     " ended after 5000 ms without an exchange; the card was "
                                     "reset\n"));
        EXPECT_EQ(card0.resets() - resets, 1);
        EXPECT_EQ(
            transmit(*c, ctx, h),
            R"({"code":"0x80100068","name":"reset-card","ok":false,"refused":"Exclusive access ended after 5000 ms without an exchange; the card was reset"})");
        EXPECT_EQ(transmit(*c, ctx, h), kNineZero);
    }
}

// Two pages (two origins) each hold a transaction, one on each reader, and
// then each makes a call on the other's reader, which waits in the service
// for the other page's transaction: each context's thread is the one that
// would end its own transaction, and still does so on time, whatever else it
// is doing. On a service in this process with short limits, for the idle
// rule and the rule of the whole, on the contexts at home and on contexts
// with a worker: both calls are answered once the rule's time is up, and
// another program gets both readers.
TEST_F(Scard, TwoPagesThatWaitForEachOthersTransactionAreFreedOnTime) {
    ASSERT_TRUE(card0.insert());
    ASSERT_TRUE(card1.insert());
    const struct {
        const char* rule;
        std::chrono::milliseconds idle, max, due;
    } rules[] = {
        {"without an exchange", 400ms, 20s, 400ms},
        {"in all", 20s, 700ms, 700ms},
    };
    for (const auto& rule : rules) {
        Settings settings;
        settings.limits.transactionIdle = rule.idle;
        settings.limits.transactionMax = rule.max;
        auto here = std::make_unique<app::Service>(std::move(settings), 2);
        std::string err;
        ASSERT_TRUE(here->listen("127.0.0.1", "0", err)) << err;
        here->start();
        for (int ctx : {1, 2}) {
            SCOPED_TRACE(std::string(rule.rule) +
                         (ctx == 1 ? ", the contexts at home" : ", contexts with a worker"));
            auto a = WsClient::connect(here->port(), {{"Origin", "http://localhost:8000"}});
            auto b = WsClient::connect(here->port(), {{"Origin", "http://localhost:8001"}});
            ASSERT_TRUE(a && b);
            for (WsClient* w : {a.get(), b.get()}) {
                ASSERT_EQ(establish(*w), 1);
                ASSERT_EQ(establish(*w), 2);
            }
            // Each page holds a handle on each reader, and a transaction on one.
            const int a0 = handle(*a, ctx, kR0), a1 = handle(*a, ctx, kR1);
            const int b1 = handle(*b, ctx, kR1), b0 = handle(*b, ctx, kR0);
            ASSERT_EQ(a->result("SCardBeginTransaction", on(ctx, a0)), kOk);
            ASSERT_EQ(b->result("SCardBeginTransaction", on(ctx, b1)), kOk);
            const auto begun = Clock::now();
            a->sendText(rpc("x", "SCardTransmit", on(ctx, a1, ",[0,164,4,0]")));
            b->sendText(rpc("x", "SCardTransmit", on(ctx, b0, ",[0,164,4,0]")));
            // Each waits: the other's transaction holds its reader.
            EXPECT_TRUE(a->quiet(rule.due / 2));
            EXPECT_TRUE(b->quiet(1ms));
            // Either transaction ended with the card reset: each call answers
            // what PC/SC says of it, once the rule's time is up.
            for (WsClient* w : {a.get(), b.get()}) {
                const auto f = w->read(bound(5s));
                ASSERT_TRUE(f) << "no answer";
                EXPECT_NE(f->find(R"("id":"x")"), std::string::npos) << *f;
            }
            EXPECT_GT(Clock::now() - begun, rule.due);
            EXPECT_LT(Clock::now() - begun, rule.due + bound(1500ms));
            // Another program (pcsc-lite itself, not the service's wrappers in
            // this process) begins a transaction on either reader at once.
            SCARDCONTEXT other = 0;
            ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &other),
                      SCARD_S_SUCCESS);
            for (const char* reader : {kReader0, kReader1}) {
                SCARDHANDLE card = 0;
                DWORD protocol = 0;
                ASSERT_EQ(SCardConnect(other, reader, SCARD_SHARE_SHARED,
                                       SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
                          SCARD_S_SUCCESS)
                    << reader;
                EXPECT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS) << reader;
                SCardEndTransaction(card, SCARD_LEAVE_CARD);
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            }
            SCardReleaseContext(other);
        }
    }
}

// Two contexts of one page, on one connection or on two of the same origin,
// each hold a transaction on one reader and then connect to the other's:
// either connect would wait for a transaction that only the page can end,
// and is refused at once. Once the page has gone, both readers are free for
// another program within a second.
TEST_F(Scard, APageCannotLockItselfOutAcrossItsContexts) {
    ASSERT_TRUE(card0.insert());
    ASSERT_TRUE(card1.insert());
    const Headers page{{"Origin", "http://localhost:8000"}};
    for (bool twoConnections : {false, true}) {
        SCOPED_TRACE(twoConnections ? "two connections of one origin" : "one connection");
        auto a = WsClient::connect(port, page);
        auto other = twoConnections ? WsClient::connect(port, page) : nullptr;
        ASSERT_TRUE(a && (!twoConnections || other));
        WsClient& b = twoConnections ? *other : *a;
        establish(*a);  // the first context, at home
        const int cx = establish(*a), cy = establish(b);
        const int hx = handle(*a, cx, kR0), hy = handle(b, cy, kR1);
        ASSERT_EQ(a->result("SCardBeginTransaction", on(cx, hx)), kOk);
        ASSERT_EQ(b.result("SCardBeginTransaction", on(cy, hy)), kOk);
        const auto t0 = Clock::now();
        for (auto [w, ctx, reader, holder] :
             {std::tuple{a.get(), cx, kR1, hy}, std::tuple{&b, cy, kR0, hx}}) {
            const std::string r = connect(*w, ctx, reader);
            if (twoConnections)
                EXPECT_EQ(r, kSharing);
            else
                EXPECT_EQ(
                    r,
                    std::string(
                        R"({"code":"0x8010000B","name":"sharing-violation","ok":false,"refused":"Reader \")") +
                        reader + "\\\" is in a transaction through handle " +
                        std::to_string(holder) +
                        R"( of this connection, which would wait for this call: end that one first"})");
        }
        EXPECT_LT(Clock::now() - t0, bound(500ms));
        a.reset();
        other.reset();
        const auto gone = Clock::now();
        pcsc::Context ctx;
        ASSERT_TRUE(pcsc::Context::establish(ctx).ok());
        for (const char* reader : {kReader0, kReader1}) {
            pcsc::Card card;
            ASSERT_TRUE(ctx.connect(reader, card).ok());
            EXPECT_TRUE(card.beginTransaction().ok()) << reader;
            card.endTransaction();
        }
        EXPECT_LT(Clock::now() - gone, bound(1s));
    }
}

// A status change asked of a page's context and of a context of this
// process at the same moment answers the same: flags, the event count in the
// high 16 bits, the ATR, the PnP pseudo-reader, unknown readers, ignored
// ones, the changed bit, a time limit of 0, whatever handles hold the
// readers; and a status change that waits ends as a direct waiter's does,
// with the same answer, when a card or a handle comes or goes.
TEST_F(Scard, StatusChangesAnswerAsPcscLiteAtTheSameMoment) {
    ASSERT_TRUE(card0.insert());
    auto c = client();
    const int ctx = establish(*c);
    pcsc::Context direct, other;
    ASSERT_TRUE(pcsc::Context::establish(direct).ok());
    ASSERT_TRUE(pcsc::Context::establish(other).ok());
    const std::string pnp = "\\\\?PnP?\\Notification";
    const uint32_t kIgnore = SCARD_STATE_IGNORE, kInUse = SCARD_STATE_INUSE,
                   kExclusive = SCARD_STATE_EXCLUSIVE;
    using States = std::vector<std::pair<std::string, uint32_t>>;
    // The states of a case from what the readers show now (s0, s1).
    struct Case {
        const char* what;
        std::function<States(uint32_t s0, uint32_t s1)> states;
        const char* holds = "";  // what another program holds meanwhile
    };
    const Case cases[] = {
        {"unaware, both readers and the PnP reader",
         [&](uint32_t, uint32_t) {
             return States{{kR0, 0}, {kR1, 0}, {pnp, 0}};
         }},
        {"as they are: the time limit",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR0, s0}, {kR1, s1}, {pnp, 0}};
         }},
        {"a count behind",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0 - 0x10000}};
         }},
        {"no count",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0 & 0xFFFF}};
         }},
        {"in use and exclusive, neither so",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR0, s0 | kInUse}, {kR1, s1 | kExclusive}};
         }},
        {"mute, unknown, unavailable",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR0, s0 | SCARD_STATE_MUTE},
                           {kR1, s1 | SCARD_STATE_UNKNOWN},
                           {kR0, s0 | SCARD_STATE_UNAVAILABLE}};
         }},
        {"bits a status change does not compare",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0 | SCARD_STATE_ATRMATCH | SCARD_STATE_CHANGED | 0x0C00}};
         }},
        {"the other way: empty said of a card, present of none",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR0, (s0 & ~uint32_t{SCARD_STATE_PRESENT}) | SCARD_STATE_EMPTY},
                           {kR1, s1 | SCARD_STATE_PRESENT}};
         }},
        {"one ignored among others",
         [&](uint32_t, uint32_t s1) {
             return States{{kR0, kIgnore}, {kR1, s1}};
         }},
        {"all ignored, an unknown one too",
         [&](uint32_t, uint32_t) {
             return States{{kR0, kIgnore}, {"Nope", kIgnore}};
         }},
        {"an unknown reader, ignored",
         [&](uint32_t, uint32_t s1) {
             return States{{"Nope", kIgnore}, {kR1, s1}};
         }},
        {"an unknown reader",
         [&](uint32_t, uint32_t) {
             return States{{"Nope", 0}};
         }},
        {"the PnP reader alone, in other letters",
         [&](uint32_t, uint32_t) {
             return States{{"\\\\?pnp?\\notification", 0x20000}};
         }},
        {"a reader of no name",
         [&](uint32_t, uint32_t) {
             return States{{"", 0}};
         }},
        {"no reader at all", [&](uint32_t, uint32_t) { return States{}; }},
        {"more than sixteen",
         [&](uint32_t s0, uint32_t) {
             return States(17, {kR0, s0});
         }},
        {"in use by another program: unaware, as known, in use said",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, 0}, {kR0, s0 & ~kInUse}, {kR0, s0 | kInUse}};
         },
         "shared"},
        {"exclusive to another program",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0}, {kR0, (s0 & ~kExclusive) | kInUse}, {kR0, 0}};
         },
         "exclusive"},
        {"an empty reader held directly: in use said",
         [&](uint32_t, uint32_t s1) {
             return States{{kR1, s1 | kInUse}, {kR1, s1 | kExclusive}, {kR1, 0}};
         },
         "direct"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        pcsc::Card held;
        const std::string holds = cs.holds;
        pcsc::Status st;
        if (holds == "shared") st = other.connect(kR0, held);
        if (holds == "exclusive")
            st = other.connect(kR0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, held);
        if (holds == "direct") st = other.connect(kR1, SCARD_SHARE_DIRECT, 0, held);
        ASSERT_TRUE(st.ok()) << st.text();
        const States asked = cs.states(stateNow(direct, kR0), stateNow(direct, kR1));
        // Asked of both until the readers held still meanwhile.
        std::string before, viaService, after;
        for (int i = 0; i < 3 && (i == 0 || before != after); ++i) {
            before = normal(directAnswer(direct, asked));
            viaService = normal(c->result("SCardGetStatusChange", statusArgs(ctx, asked, "0")));
            after = normal(directAnswer(direct, asked));
        }
        ASSERT_EQ(before, after) << "the readers did not hold still";
        EXPECT_EQ(viaService, before);
        held.disconnect();
    }

    // Waits, side by side with a direct waiter given the same states, ended
    // by what happens to the readers.
    const struct {
        const char* what;
        std::function<States(uint32_t s0, uint32_t s1)> states;
        std::function<void()> before, change;
    } waits[] = {
        {"a card taken out",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR0, s0}, {kR1, s1}, {pnp, 0}};
         },
         [] {}, [&] { card0.remove(false); }},
        {"a card put in",
         [&](uint32_t s0, uint32_t s1) {
             return States{{kR1, s1}, {kR0, s0 | kIgnore}, {kR0, s0}};
         },
         [] {}, [&] { card0.insert(); }},
        {"in use said, and the other program goes",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0 | kInUse}};
         },
         [&] { ASSERT_TRUE(other.connect(kR0, *heldCard).ok()); }, [&] { heldCard->disconnect(); }},
        {"shared, and the other program takes it exclusively",
         [&](uint32_t s0, uint32_t) {
             return States{{kR0, s0 | kInUse}};
         },
         [&] { ASSERT_TRUE(other.connect(kR0, *heldCard).ok()); },
         [&] {
             heldCard->disconnect();
             ASSERT_TRUE(
                 other.connect(kR0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0, *heldCard).ok());
         }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.what);
        pcsc::Card card;
        heldCard = &card;
        w.before();
        std::this_thread::sleep_for(100ms);
        const States asked = w.states(stateNow(direct, kR0), stateNow(direct, kR1));
        std::string directly;
        std::thread t([&] {
            pcsc::Context waiter;
            ASSERT_TRUE(pcsc::Context::establish(waiter).ok());
            directly = normal(directAnswer(waiter, asked, 5000));
        });
        c->sendText(rpc("w", "SCardGetStatusChange", statusArgs(ctx, asked, "5000")));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(c->quiet(10ms)) << "answered before the change";
        w.change();
        const auto frame = c->read(6s);
        t.join();
        const std::string prefix = R"({"id":"w","method":"","args":null,"result":)";
        ASSERT_TRUE(frame && frame->rfind(prefix, 0) == 0) << frame.value_or("<nothing>");
        EXPECT_EQ(normal(frame->substr(prefix.size(), frame->size() - prefix.size() - 1)),
                  directly);
        card.disconnect();
    }
    heldCard = nullptr;
}

// Seventy pages wait, past the service's budget of PC/SC contexts: a cancel
// ends one page's wait alone, a time limit another's, and a card taken out
// of one reader answers the waits on that reader and no other.
TEST_F(Scard, ACancelATimeLimitAndARemovalEachEndOnlyTheirOwnWaits) {
    ASSERT_TRUE(card0.insert());
    pcsc::Context direct;
    ASSERT_TRUE(pcsc::Context::establish(direct).ok());
    const uint32_t s0 = stateNow(direct, kR0), s1 = stateNow(direct, kR1);
    struct Page {
        std::unique_ptr<WsClient> ws;
        int ctx = 0;
    };
    std::vector<Page> onR0, onR1;
    auto wait = [&](std::vector<Page>& group, const std::string& reader, uint32_t state,
                    const std::string& limit) {
        Page p{client()};
        p.ctx = establish(*p.ws);
        p.ws->sendText(
            rpc("w", "SCardGetStatusChange", statusArgs(p.ctx, {{reader, state}}, limit)));
        group.push_back(std::move(p));
    };
    for (int i = 0; i < 34; ++i) {
        wait(onR0, kR0, s0, "null");
        wait(onR1, kR1, s1, "null");
    }
    std::vector<Page> cancelled, limited;
    wait(cancelled, kR1, s1, "null");
    // A second context of that page's connection waits too, and goes on.
    const int second = establish(*cancelled[0].ws);
    cancelled[0].ws->sendText(
        rpc("x", "SCardGetStatusChange", statusArgs(second, {{kR1, s1}}, "null")));
    wait(limited, kR1, s1, "600");
    std::this_thread::sleep_for(200ms);
    const std::string timeout =
        R"({"id":"w","method":"","args":null,"result":{"code":"0x8010000A","ok":false}})";
    const std::string cancelledAnswer =
        R"({"id":"w","method":"","args":null,"result":{"code":"0x80100002","ok":false}})";
    auto quietAll = [&](std::vector<Page>& group, const char* what) {
        for (auto& p : group) {
            EXPECT_TRUE(p.ws->quiet(1ms)) << what;
        }
    };

    // The cancel: that context's wait alone.
    EXPECT_EQ(cancelled[0].ws->result("SCardCancel", "[" + std::to_string(cancelled[0].ctx) + "]"),
              kOk);
    EXPECT_EQ(cancelled[0].ws->read(2s).value_or(""), cancelledAnswer);
    EXPECT_TRUE(cancelled[0].ws->quiet(100ms)) << "the connection's other context";
    quietAll(onR0, "a wait on reader 0 after the cancel");
    quietAll(onR1, "a wait on reader 1 after the cancel");

    // The time limit.
    EXPECT_EQ(limited[0].ws->read(2s).value_or(""), timeout);
    quietAll(onR0, "a wait on reader 0 after the time limit");
    quietAll(onR1, "a wait on reader 1 after the time limit");

    // The removal: reader 0's waits, as a direct waiter sees it.
    std::string directly;
    std::thread t([&] { directly = normal(directAnswer(direct, {{kR0, s0}}, 5000)); });
    std::this_thread::sleep_for(100ms);
    card0.remove(false);
    t.join();
    const std::string prefix = R"({"id":"w","method":"","args":null,"result":)";
    for (auto& p : onR0) {
        const auto f = p.ws->read(3s);
        ASSERT_TRUE(f && f->rfind(prefix, 0) == 0) << f.value_or("<nothing>");
        EXPECT_EQ(normal(f->substr(prefix.size(), f->size() - prefix.size() - 1)), directly);
    }
    std::this_thread::sleep_for(200ms);
    quietAll(onR1, "a wait on reader 1 after the removal");
    EXPECT_TRUE(cancelled[0].ws->quiet(1ms));
    for (auto& p : onR1)
        EXPECT_EQ(p.ws->result("SCardCancel", "[" + std::to_string(p.ctx) + "]"), kOk);
}

}  // namespace
}  // namespace corvane::test
