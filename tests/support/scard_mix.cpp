#include "scard_mix.h"

#include <sys/socket.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "process.h"
#include "vcard.h"
#include "ws_client.h"

namespace corvane::test {

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

const char* const kReaders[] = {kReader0, kReader1};

std::string q(const std::string& s) {
    return "\"" + s + "\"";
}

// One client's connection and what it holds there.
class MixClient {
public:
    MixClient(const MixOptions& o, MixTally& t, uint64_t seed)
        : o_(o), t_(t), rng_(seed), within_(bound(o.answerWithin)) {}

    void session(Clock::time_point until) {
        try {
            ws_.emplace(o_.port);
        } catch (const std::exception&) {
            ++t_.connectFailed;
            return;
        }
        ++t_.sessions;
        const int steps = pick(1, 40);
        for (int i = 0; i < steps && open_ && Clock::now() < until; ++i) step();
        leave();
    }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    template <class T>
    const T& any(const std::vector<T>& v) {
        return v[static_cast<std::size_t>(pick(0, static_cast<int>(v.size()) - 1))];
    }

    struct Handle {
        int context, id;
        std::string reader;
    };

    // Sends a request; when wait is set (and the call cannot be behind a
    // wait of its own context), returns its result.
    std::optional<bj::value> call(const std::string& method, const std::string& args, bool wait,
                                  int context = 0) {
        const std::string id = std::to_string(++next_);
        try {
            ws_->frame(0x81, rpc(id, method, args));
        } catch (const std::exception&) {
            open_ = false;
            return std::nullopt;
        }
        ++t_.requests;
        outstanding_.insert(id);
        if (!wait || (context && blocked_.count(context))) return std::nullopt;
        return await(id, method);
    }

    // Reads until the answer of id comes; a fault when it does not.
    std::optional<bj::value> await(const std::string& id, const std::string& method) {
        const auto until = Clock::now() + within_;
        while (open_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) break;
            auto f = ws_->next(left);
            if (!f) break;
            if (f->opcode == 0x8) {  // the service closes: no fault of the call
                open_ = false;
                return std::nullopt;
            }
            if (f->opcode != 0x1) continue;
            std::string got;
            std::optional<bj::value> result = take(f->payload, got);
            if (got == id) return result;
        }
        if (open_) {
            ++t_.lost;
            t_.problem("no answer to " + method + " (id " + id + ") within " +
                       std::to_string(within_.count()) + " ms");
            open_ = false;
        }
        return std::nullopt;
    }

    // An answer: its id, and its result when it is one of an SCard method.
    std::optional<bj::value> take(const std::string& payload, std::string& id) {
        ++t_.answers;
        bj::error_code ec;
        bj::value v = bj::parse(payload, ec);
        const bj::object* o = ec ? nullptr : v.if_object();
        const bj::value* i = o ? o->if_contains("id") : nullptr;
        if (!i || !i->is_string()) {
            ++t_.malformed;
            t_.problem("not an answer: " + payload.substr(0, 200));
            return std::nullopt;
        }
        id = std::string(i->get_string());
        outstanding_.erase(id);
        const bj::value* r = o->if_contains("result");
        if (!r || !r->is_object()) return r ? std::optional<bj::value>(*r) : std::nullopt;
        const bj::value* ok = r->as_object().if_contains("ok");
        if (!ok || !ok->is_bool()) {
            ++t_.malformed;
            t_.problem("an SCard answer without ok: " + payload.substr(0, 200));
            return std::nullopt;
        }
        if (ok->as_bool()) ++t_.okAnswers;
        return *r;
    }

    static int64_t number(const std::optional<bj::value>& r, const char* name) {
        if (!r || !r->is_object()) return 0;
        const bj::value* v = r->as_object().if_contains(name);
        return v && v->is_number() ? v->to_number<int64_t>() : 0;
    }

    std::string on(const Handle& h, const std::string& rest = "") const {
        return "[" + std::to_string(h.context) + "," + std::to_string(h.id) + rest + "]";
    }

    void step() {
        const bool wait = chance(70);
        // A client that holds a transaction waits for nobody else's (as a
        // careful program does): it exchanges on that reader, then ends it.
        // Two that each held one and waited for the other's would wait for
        // each other as long as they stay.
        if (held_) return holding(wait);
        if (contexts_.empty() || chance(5)) {
            // A few contexts a client, so that most are granted; one that is
            // refused (the budget is full) waits a little before it tries again.
            if (contexts_.size() < 3) {
                if (int c = static_cast<int>(
                        number(call("SCardEstablishContext", "[]", true), "context")))
                    contexts_.push_back(c);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 50)));
            }
            return;
        }
        const int ctx = any(contexts_);
        const std::string c = std::to_string(ctx);
        const std::string reader = kReaders[pick(0, 1)];
        switch (pick(0, 13)) {
            case 0:
                call("SCardListReaders", "[" + c + "]", wait, ctx);
                break;
            case 1: {
                // Now and then without a limit: cancelled later, or left behind.
                const int kind = pick(0, 4);
                const std::string limit = kind == 0 ? "null" : kind == 1 ? "0" : "300";
                const std::string states = "[{\"reader\":" + q(reader) +
                                           ",\"currentState\":" + std::to_string(pick(0, 1) * 16) +
                                           "},{\"reader\":\"\\\\\\\\?PnP?\\\\Notification\"}]";
                call("SCardGetStatusChange", "[" + c + "," + states + "," + limit + "]",
                     wait && kind != 0, ctx);
                if (kind == 0) blocked_.insert(ctx);
                break;
            }
            case 2:
                call("SCardCancel", "[" + c + "]", wait);
                blocked_.erase(ctx);
                break;
            case 3:
            case 4:
            case 5: {
                const char* share = chance(10) ? "exclusive" : "shared";
                auto r = call("SCardConnect",
                              "[" + c + "," + q(reader) + "," + q(share) + ",[\"t0\",\"t1\"]]",
                              !blocked_.count(ctx), ctx);
                if (int h = static_cast<int>(number(r, "handle")))
                    handles_.push_back({ctx, h, reader});
                break;
            }
            case 6:
                if (chance(30)) {
                    call("SCardReleaseContext", "[" + c + "]", wait, ctx);
                    std::erase(contexts_, ctx);
                    std::erase_if(handles_, [&](const Handle& h) { return h.context == ctx; });
                    blocked_.erase(ctx);
                }
                break;
            case 7:
                // The alias methods share the connection's own PC/SC context.
                call("ConnectToReader", "[\"a\"]", wait);
                call("ConnectToCard", "[\"a\"]", wait);
                call("SendRawCmd", "[\"a\",0,[0,164,4,0]]", wait);
                break;
            default:
                handleStep(wait);
        }
    }

    void handleStep(bool wait) {
        if (handles_.empty()) return;
        const Handle h = any(handles_);
        switch (pick(0, 7)) {
            case 0:
            case 1:
                call("SCardTransmit", on(h, ",[0,164,4,0]"), wait, h.context);
                break;
            case 2:
                call("SCardStatus", on(h), wait, h.context);
                break;
            case 3:
                // Awaited: the client knows whether it holds the reader.
                if (auto r =
                        call("SCardBeginTransaction", on(h), !blocked_.count(h.context), h.context);
                    r && r->is_object() && r->as_object().if_contains("ok") &&
                    r->as_object().at("ok").as_bool())
                    held_ = h;
                break;
            case 4:
                call("SCardEndTransaction", on(h, chance(50) ? ",\"reset\"" : ",\"leave\""), wait,
                     h.context);
                break;
            case 5:
                call("SCardReconnect", on(h, ",\"shared\",[\"t0\",\"t1\"],\"leave\""), wait,
                     h.context);
                break;
            case 6:
                call("SCardGetAttrib", on(h, ",590595"), wait, h.context);
                break;
            case 7:
                call("SCardDisconnect", on(h, chance(30) ? ",\"reset\"" : ",\"leave\""), wait,
                     h.context);
                std::erase_if(handles_, [&](const Handle& x) { return x.id == h.id; });
                break;
        }
    }

    void holding(bool wait) {
        const Handle h = *held_;
        if (chance(30)) {
            call("SCardEndTransaction", on(h, chance(50) ? ",\"reset\"" : ",\"leave\""), wait,
                 h.context);
            held_.reset();
            return;
        }
        std::vector<Handle> same;
        for (const auto& x : handles_)
            if (x.reader == h.reader) same.push_back(x);
        const Handle& x = any(same);
        if (chance(70))
            call("SCardTransmit", on(x, ",[0,164,4,0]"), wait, x.context);
        else
            call("SCardStatus", on(x), wait, x.context);
    }

    void leave() {
        auto& s = ws_->socket();
        boost::system::error_code ec;
        switch (pick(0, 2)) {
            case 0:
                ++t_.closes;
                try {
                    ws_->frame(0x88, closePayload(1000));
                    // The answers still coming, then the close frame.
                    for (int i = 0; i < 64; ++i) {
                        auto f = ws_->next(bound(2s));
                        if (!f || f->opcode == 0x8) break;
                    }
                } catch (const std::exception&) {
                }
                break;
            case 1:
                ++t_.fins;
                s.shutdown(boost::asio::socket_base::shutdown_both, ec);
                break;
            case 2: {
                ++t_.resets;
                linger l{1, 0};
                setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
                break;
            }
        }
        s.close(ec);
        ws_.reset();
        contexts_.clear();
        handles_.clear();
        held_.reset();
        blocked_.clear();
        outstanding_.clear();
        open_ = true;
    }

    const MixOptions& o_;
    MixTally& t_;
    std::mt19937_64 rng_;
    const std::chrono::milliseconds within_;
    std::optional<RawWsClient> ws_;
    bool open_ = true;
    long next_ = 0;
    std::vector<int> contexts_;
    std::vector<Handle> handles_;
    std::set<int> blocked_;       // contexts with a wait without a limit in flight
    std::optional<Handle> held_;  // the handle whose transaction this client holds
    std::set<std::string> outstanding_;
};

}  // namespace

void MixTally::problem(const std::string& what) {
    std::lock_guard lock(m);
    if (firstProblem.empty()) firstProblem = what;
}

int grantedContexts(int port) {
    std::vector<std::unique_ptr<WsClient>> clients;
    int granted = 0;
    for (bool refused = false; !refused && clients.size() < 20;) {
        auto c = WsClient::connect(port);
        if (!c) break;
        for (int k = 0; k < 8 && !refused; ++k) {
            const std::string r = c->result("SCardEstablishContext", "[]");
            const std::string ctx = std::to_string(k + 1);
            refused =
                r.find("\"context\":" + ctx) == std::string::npos ||
                c->result("SCardConnect", "[" + ctx + ",\"" + (granted % 2 ? kReader1 : kReader0) +
                                              "\",\"direct\",null]")
                        .find("\"handle\":") == std::string::npos;
            granted += !refused;
        }
        clients.push_back(std::move(c));
    }
    return granted;
}

void runScardMix(const MixOptions& o, MixTally& t) {
    const auto until = Clock::now() + o.length;
    std::vector<std::thread> threads;
    for (int i = 0; i < o.clients; ++i)
        threads.emplace_back([&, i] {
            MixClient c(o, t, o.seed * 1000003 + static_cast<uint64_t>(i));
            while (Clock::now() < until) c.session(until);
        });
    // The cards come and go meanwhile.
    std::thread cards([&] {
        std::mt19937_64 rng(o.seed);
        bool in[2] = {true, true};
        for (auto* card : o.cards)
            if (card) card->insert();
        while (Clock::now() < until) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1200)(rng)));
            const int r = std::uniform_int_distribution<int>(0, 1)(rng);
            if (!o.cards[r]) continue;
            if (in[r])
                o.cards[r]->remove(false);
            else
                o.cards[r]->insert();
            in[r] = !in[r];
            ++t.cardChanges;
        }
        for (auto* card : o.cards)
            if (card) card->insert();
    });
    for (auto& th : threads) th.join();
    cards.join();
}

}  // namespace corvane::test
