// 16 connections each try to make the service keep as much of their own text
// as they can for a while: every reader they may attach under an alias of
// 1 KiB with a card type of 1 KiB, jobs with template ids of 1 KiB, and then,
// over and over, aliases and card types of 1 MiB and template ids of 16 MiB,
// each one new (the 16 MiB ones a connection at a time). What the service
// keeps shows in its memory; what it writes of them, in its log.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "frames.h"
#include "json_line.h"
#include "procfs.h"
#include "scenarios.h"
#include "ws_client.h"

namespace corvane::hostile {

namespace {

constexpr int kConnections = 16;
constexpr auto kFor = 8s;            // the repeated large texts
constexpr int kSmallAliases = 40;    // more than a connection may attach
constexpr int kSmallTemplates = 64;  // as many jobs as a connection may run
constexpr std::size_t kKiB = 1024;

// A request whose text argument (after prefix, before suffix) has exactly
// textSize bytes; restamp() makes it a new text each time.
struct Large {
    Large(const std::string& prefix, std::size_t textSize, const std::string& suffix)
        : at(prefix.size()),
          m(bigMessage(prefix, 'x', suffix, prefix.size() + textSize + suffix.size(),
                       prefix.size() + textSize + suffix.size())) {}
    // Its first 10 bytes become n's digits, masked where they lie.
    void restamp(long n) {
        char digits[11];
        std::snprintf(digits, sizeof digits, "%010ld", n);
        maskBytes(digits, 10, at);
        std::copy(digits, digits + 10, m.payload.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::size_t at;
    BigMessage m;
};

// The kinds of request, by the figure that tells what became of them: the
// small ones, then the large ones in the order they are sent.
constexpr const char* kSmallKinds[] = {"alias_1kib", "card_type_1kib", "template_1kib"};
constexpr const char* kLargeKinds[] = {"alias_1mib_connect", "alias_1mib_attach", "card_type_1mib",
                                       "template_16mib"};

// The connections take turns with their 16 MiB requests: many at once would
// measure the memory budget (as frames-held and zeros do), not what the
// texts leave behind. On the loop's one thread.
struct Turn {
    bool held = false;
};

struct Keeper {
    Turn* largestTurn = nullptr;
    std::unique_ptr<Ws> ws;
    std::string reader;  // the first one ListReaders names
    std::vector<Large> large;
    std::map<std::string, std::map<std::string, int>> told;  // by kind of request
    long requests = 0;
    std::uintmax_t bytes = 0;
    std::string end = "open";
};

// The next answer (a frame with an id), passing over job notifications; ""
// when the connection ended, with how in k.end.
awaitable<std::string> answer(Keeper& k) {
    for (;;) {
        Frame f;
        const error_code ec = co_await k.ws->next(f);
        if (ec || f.opcode == 0x8) {
            k.end = outcome(ec, f);
            co_return "";
        }
        if (f.payload.rfind("{\"id\":", 0) == 0) co_return f.payload;
    }
}

awaitable<std::string> ask(Keeper& k, std::string method, std::string args) {
    const std::string req = test::rpc("k", method, args);
    ++k.requests;
    k.bytes += req.size();
    if (co_await k.ws->send(req)) {
        k.end = "write failed";
        co_return "";
    }
    co_return co_await answer(k);
}

awaitable<std::string> askLarge(Keeper& k, const BigMessage& m) {
    ++k.requests;
    k.bytes += m.payload.size();
    // One co_await a statement: GCC 12 miscompiles them in a || chain.
    error_code ec = co_await k.ws->write(m.head);
    if (!ec) ec = co_await k.ws->write(m.payload);
    if (ec) {
        k.end = "write failed";
        co_return "";
    }
    co_return co_await answer(k);
}

// Why the last request failed, as GetLastError says it.
awaitable<std::string> lastError(Keeper& k) {
    const std::string a = co_await ask(k, "GetLastError", "[]");
    if (a.empty()) co_return "no answer";
    error_code ec;
    const auto v = boost::json::parse(resultOf(a), ec);
    if (ec || !v.is_object() || !v.as_object().contains("message")) co_return resultOf(a);
    co_return std::string(v.as_object().at("message").as_string());
}

// What became of one request: kept, or refused and why. refused: the answer
// says the text was not taken.
awaitable<void> tell(Keeper& k, std::string kind, std::string answered, bool refused) {
    if (answered.empty()) co_return;
    std::string what = "kept";
    if (refused) {
        const std::string why = co_await lastError(k);
        what = "refused: " + why;
    }
    ++k.told[kind][what];
}

awaitable<void> keep(Keeper& k, int index, Clock::time_point until) {
    const std::string err = co_await k.ws->open();
    if (!err.empty()) {
        k.end = err;
        co_return;
    }
    const std::string listed = co_await ask(k, "ListReaders", "[]");
    error_code ec;
    const auto readers = boost::json::parse(resultOf(listed), ec);
    if (ec || !readers.is_array() || readers.as_array().empty()) {
        k.end = "no reader listed: " + listed.substr(0, 80);
        co_return;
    }
    k.reader = std::string(readers.as_array()[0].as_object().at("name").as_string());
    const std::string quotedReader = "\"" + k.reader + "\"";

    // Every reader a connection may attach, and more, each with a card type.
    std::vector<std::string> aliases;
    for (int i = 0; i < kSmallAliases; ++i) {
        std::string alias = "a" + std::to_string(i) + "_";
        alias.resize(kKiB, 'a');
        const std::string a =
            co_await ask(k, "AttachReader", "[\"" + alias + "\"," + quotedReader + "]");
        if (resultOf(a) == "true") aliases.push_back(alias);
        co_await tell(k, kSmallKinds[0], a, resultOf(a) != "true");
        if (a.empty()) co_return;
    }
    for (const auto& alias : aliases) {
        std::string type(kKiB, 't');
        const std::string a =
            co_await ask(k, "SetCardType", "[\"" + alias + "\",\"" + type + "\"]");
        const std::string got = co_await ask(k, "GetCardType", "[\"" + alias + "\"]");
        co_await tell(k, kSmallKinds[1], got, resultOf(got) != "\"" + type + "\"");
        if (a.empty() || got.empty()) co_return;
    }
    for (int i = 0; i < kSmallTemplates; ++i) {
        std::string id = "t" + std::to_string(i) + "_";
        id.resize(kKiB, 't');
        const std::string a = co_await ask(k, "EncodeFromQueue", "[\"" + id + "\",null]");
        co_await tell(k, kSmallKinds[2], a, resultOf(a) == "none");
        if (a.empty()) co_return;
    }

    // Then large texts, each one new, until the time is up.
    const std::string alias0 = aliases.empty() ? std::string("a") : aliases.front();
    k.large.emplace_back("{\"id\":\"k\",\"method\":\"ConnectToReader\",\"args\":[\"", kMiB, "\"]}");
    k.large.emplace_back("{\"id\":\"k\",\"method\":\"AttachReader\",\"args\":[\"", kMiB,
                         "\"," + quotedReader + "]}");
    k.large.emplace_back("{\"id\":\"k\",\"method\":\"SetCardType\",\"args\":[\"" + alias0 + "\",\"",
                         kMiB, "\"]}");
    const std::string templatePrefix = "{\"id\":\"k\",\"method\":\"EncodeFromQueue\",\"args\":[\"";
    const std::string templateSuffix = "\",null]}";
    // The largest message the service takes.
    k.large.emplace_back(templatePrefix, 16 * kMiB - templatePrefix.size() - templateSuffix.size(),
                         templateSuffix);
    for (long n = index * 1'000'000L; Clock::now() < until; ++n) {
        for (std::size_t i = 0; i < k.large.size() && Clock::now() < until; ++i) {
            k.large[i].restamp(n);
            const bool largest = i == 3;
            while (largest && k.largestTurn->held) co_await sleepFor(1ms);
            if (largest) k.largestTurn->held = true;
            const std::string a = co_await askLarge(k, k.large[i].m);
            if (largest) k.largestTurn->held = false;
            if (a.empty()) co_return;
            bool refused = false;
            if (i < 2) {
                refused = resultOf(a) != "true";
            } else if (i == 2) {
                // Its answer has no value either way: the card type kept says.
                const std::string got = co_await ask(k, "GetCardType", "[\"" + alias0 + "\"]");
                if (got.empty()) co_return;
                refused = resultOf(got).size() < kMiB;
            } else {
                refused = resultOf(a) == "none";
            }
            co_await tell(k, kLargeKinds[i], a, refused);
        }
    }
}

// "1234 refused: Alias too long...; 8 kept", the most frequent first.
std::string summary(const std::map<std::string, int>& counts) {
    std::vector<std::pair<int, std::string>> v;
    for (const auto& [what, n] : counts) v.emplace_back(n, what);
    std::sort(v.rbegin(), v.rend());
    std::string out;
    for (const auto& [n, what] : v)
        out += (out.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    return out.empty() ? "none answered" : out;
}

}  // namespace

void texts(const Args& args, Report& r) {
    const Service& svc = args.service;
    const long before = snapshot(svc, "before_", r);
    const long beforeRss = test::rssKiB(svc.pid);
    const std::uintmax_t logAt = logSize(svc);
    RssPeak peak(svc.pid);
    Loop loop;
    std::vector<Keeper> ks(kConnections);
    Turn largestTurn;
    std::atomic<int> done{0};
    const auto t0 = Clock::now();
    const auto until = t0 + kFor;
    for (int i = 0; i < kConnections; ++i) {
        Keeper& k = ks[static_cast<std::size_t>(i)];
        k.ws = std::make_unique<Ws>(loop.ioc.get_executor(), svc.endpoint());
        k.largestTurn = &largestTurn;
        spawn(loop.ioc, [&k, i, until, &done]() -> awaitable<void> {
            co_await keep(k, i, until);
            ++done;
        });
    }
    while (done < kConnections && msSince(t0) < 60000) std::this_thread::sleep_for(20ms);
    const double runS = msSince(t0) / 1000;
    std::this_thread::sleep_for(300ms);
    // Still connected: what the service holds for them now.
    const long heldRss = test::rssKiB(svc.pid);
    const long peakRss = std::max(peak.stop(), test::peakRssKiB(svc.pid));
    const std::uintmax_t logBytes = logSize(svc) - logAt;

    std::map<std::string, std::map<std::string, int>> told;
    std::map<std::string, int> ends;
    long requests = 0;
    std::uintmax_t bytes = 0;
    loop.run([&] {
        for (const auto& k : ks) {
            for (const auto& [kind, counts] : k.told)
                for (const auto& [what, n] : counts) told[kind][what] += n;
            ++ends[k.end];
            requests += k.requests;
            bytes += k.bytes;
        }
    });
    r.add("connections", kConnections);
    r.add("requests", requests);
    r.add("sent_mib", bench::rounded(static_cast<double>(bytes) / kMiB, 1));
    r.add("run_s", bench::rounded(runS, 1));
    for (const char* kind : kSmallKinds) r.add(kind, summary(told[kind]));
    for (const char* kind : kLargeKinds) r.add(kind, summary(told[kind]));
    r.add("ends", tally(ends));
    r.add("peak_rss_kib", peakRss);
    r.add("peak_growth_kib", peakRss - beforeRss);
    r.add("held_rss_kib", heldRss);
    r.add("held_growth_kib", heldRss - beforeRss);
    r.add("log_bytes", logBytes);
    r.add("log_kib", bench::rounded(static_cast<double>(logBytes) / 1024, 1));
    loop.run([&] {
        for (auto& k : ks) k.ws->close();
    });
    loop.stop();
    afterRelease(svc, before, r);
    endOfRun(svc, r);
}

}  // namespace corvane::hostile
