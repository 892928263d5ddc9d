#include "consent/gate.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "common/log.h"
#include "common/logfmt.h"
#include "consent/site.h"
#include "platform/user_files.h"

namespace corvane::consent {

namespace {

// {:g} drops trailing zeros: 1500 ms gives "1.5 s" and 60000 ms "60 s".
std::string seconds(std::chrono::milliseconds ms) {
    return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

int64_t wallNow() {
    return static_cast<int64_t>(std::time(nullptr));
}

// "the session bus went away (…)" as the start of a line.
std::string sentence(std::string why) {
    if (!why.empty() && why[0] >= 'a' && why[0] <= 'z') why[0] = static_cast<char>(why[0] - 32);
    return why;
}

}  // namespace

Question questionFor(std::string_view origin) {
    return {
        "Allow a web page to use your smart cards?",
        fmt::format("The site {} asks to use the smart-card readers of this computer through "
                    "Corvane. It could then send any command to a card you insert. Allow it only "
                    "if you trust that site.",
                    origin),
    };
}

Gate::Gate(Config config) : config_(std::move(config)), desktop_(config_.busAddress) {
    std::string err;
    if (!loadStore(config_.storePath, store_, err)) logf("Origin store: {}", err);
    watchStore();
    thread_ = std::thread([this] { run(); });
}

Gate::~Gate() {
    {
        std::lock_guard lock(qm_);
        stop_ = true;
    }
    wake_.wake();
    if (thread_.joinable()) thread_.join();
    for (auto& p : queue_) p.done(Outcome{Answer::Unanswered, "the service is stopping"});
}

bool Gate::granted(std::string_view key) const {
    std::lock_guard lock(m_);
    return session_.count(key) > 0 || store_.allows(key);
}

std::optional<std::chrono::seconds> Gate::deniedFor(std::string_view key) const {
    std::lock_guard lock(m_);
    // A denial holds the origin's whole site.
    const auto it = denied_.find(siteOf(hostOf(key)));
    const auto now = Clock::now();
    if (it == denied_.end() || it->second <= now) return std::nullopt;
    return std::chrono::ceil<std::chrono::seconds>(it->second - now);
}

void Gate::ask(std::string key, std::string shown, Done done) {
    {
        std::lock_guard lock(qm_);
        if (!stop_) {
            queue_.push_back(Pending{std::move(key), std::move(shown), std::move(done)});
            done = nullptr;
        }
    }
    if (done) {
        done(Outcome{Answer::Unanswered, "the service is stopping"});
        return;
    }
    wake_.wake();
}

// The store's folder, watched for the store's file written whole (a rename
// onto it, or an editor's write) or removed. The folder is made when missing,
// so that it can be watched before the first origin is stored.
void Gate::watchStore() {
    platform::makeUserFolder(std::filesystem::path(config_.storePath).parent_path().string());
    watch_ = std::make_unique<platform::FolderWatch>(config_.storePath);
    watchFailed();
}

// Said once in the log: the watch tells of no failure after its first.
void Gate::watchFailed() {
    if (auto f = watch_->failure())
        logf("Origin store: cannot watch {}: {}; changes to it are seen after a restart", f->path,
             f->why);
}

void Gate::reload() {
    Store fresh;
    std::string err;
    if (!loadStore(config_.storePath, fresh, err)) {
        logf("Origin store: {}", err);
        return;
    }
    // store_ changes only on this thread: it is read without the lock, which
    // is held only while it is replaced.
    std::vector<std::string> revoked;
    for (const auto& e : fresh.entries) {
        if (e.state != State::Revoked) continue;
        const Entry* before = store_.find(e.origin);
        // A revocation is new when the store did not say it before, at
        // that time: one left from an earlier run acts no more.
        if (before && *before == e) continue;
        revoked.push_back(e.origin);
    }
    {
        std::lock_guard lock(m_);
        for (const auto& origin : revoked) {
            session_.erase(origin);
            denied_.erase(siteOf(hostOf(origin)));
        }
        store_ = std::move(fresh);
    }
    for (const auto& origin : revoked) {
        heldUntil_.erase(siteOf(hostOf(origin)));
        if (config_.onRevoked) config_.onRevoked(origin);
    }
}

void Gate::dropDesktop(const std::string& why) {
    while (!prompts_.empty()) resolve(prompts_.front().get(), Outcome{Answer::NoDesktop, why});
    desktop_.disconnect();
}

Gate::Prompt* Gate::promptOf(uint64_t question) {
    for (auto& p : prompts_)
        if (p->question == question) return p.get();
    return nullptr;
}

// What the desktop said of a question; nothing of one already resolved.
void Gate::handle(const platform::DesktopEvent& e) {
    Prompt* p = promptOf(e.question);
    if (!p) return;
    switch (e.kind) {
        case platform::DesktopEvent::Kind::Answered:
            answered(p, e.text);
            break;
        case platform::DesktopEvent::Kind::Dismissed:
            closed(p);
            break;
        case platform::DesktopEvent::Kind::Failed:
            // Resolved with the others whose time is up.
            p->failure = e.text;
            break;
    }
}

void Gate::closed(Prompt* p) {
    logf("Origin {}: the question was closed without an answer: denied, not asked again for {}",
         logfmt::quote(p->shown), seconds(config_.hold));
    heldUntil_[p->site] = Clock::now() + config_.hold;
    resolve(p, Outcome{Answer::Denied, "the question was closed without an answer"});
}

void Gate::forget(Prompt* prompt) {
    desktop_.forget(prompt->question);
    std::erase_if(prompts_, [prompt](const auto& p) { return p.get() == prompt; });
    open_ = prompts_.size();
}

void Gate::resolve(Prompt* prompt, const Outcome& outcome) {
    if (outcome.answer == Answer::Denied) {
        // Held as the denial holds it; the expired are dropped as one comes.
        const auto now = Clock::now();
        const auto held = heldUntil_.find(prompt->site);
        std::lock_guard lock(m_);
        std::erase_if(denied_, [now](const auto& d) { return d.second <= now; });
        denied_[prompt->site] = held != heldUntil_.end() ? held->second : now + config_.hold;
    }
    std::vector<Done> waiters = std::move(prompt->waiters);
    forget(prompt);
    for (auto& w : waiters) w(outcome);
}

void Gate::answered(Prompt* p, std::string_view action) {
    if (action == kActionSession) {
        {
            std::lock_guard lock(m_);
            session_.insert(p->key);
        }
        logf("Origin {}: allowed by the user for this session", logfmt::quote(p->shown));
        resolve(p, Outcome{Answer::Session, {}});
    } else if (action == kActionAlways) {
        std::string err;
        Store after;
        if (updateStore(config_.storePath, State::Allowed, p->key, wallNow(), err, &after)) {
            {
                std::lock_guard lock(m_);
                store_ = std::move(after);
            }
            logf("Origin {}: allowed by the user always (stored in {})", logfmt::quote(p->shown),
                 config_.storePath);
        } else {
            {
                std::lock_guard lock(m_);
                session_.insert(p->key);
            }
            logf(
                "Origin {}: allowed by the user always, but the store cannot be written ({}): "
                "allowed for this session",
                logfmt::quote(p->shown), err);
        }
        resolve(p, Outcome{Answer::Always, {}});
    } else if (action == kActionDeny) {
        heldUntil_[p->site] = Clock::now() + config_.hold;
        logf("Origin {}: denied by the user, not asked again for {}", logfmt::quote(p->shown),
             seconds(config_.hold));
        resolve(p, Outcome{Answer::Denied, "denied by the user"});
    }
    // Any other action (a click on the notification itself) answers nothing.
}

void Gate::take(Pending req) {
    if (granted(req.key)) {
        req.done(Outcome{Answer::Session, {}});
        return;
    }
    // A browser sends an origin as admission keeps it (lower case, no
    // default port), on a host of its own form: anything else names no page.
    const std::string_view host = hostOf(req.key);
    if (req.shown != req.key || !browserHost(host)) {
        req.done(Outcome{Answer::Unaskable, "not an origin a browser sends: not asked"});
        return;
    }
    const std::string site = siteOf(host);
    const auto now = Clock::now();
    if (auto held = heldUntil_.find(site); held != heldUntil_.end()) {
        if (held->second > now) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(held->second - now);
            req.done(Outcome{Answer::Held,
                             fmt::format("denied lately: not asked again for {} s", left.count())});
            return;
        }
        heldUntil_.erase(held);
    }
    for (auto& p : prompts_) {
        if (p->key == req.key) {
            if (p->waiters.size() >= config_.waitersPerOrigin) {
                req.done(
                    Outcome{Answer::Busy,
                            fmt::format("{} connections of this origin wait for the answer already",
                                        p->waiters.size())});
                return;
            }
            p->waiters.push_back(std::move(req.done));
            return;
        }
        if (p->site == site) {
            req.done(Outcome{Answer::Busy,
                             fmt::format("a question about {} of the same site is open: not asked",
                                         logfmt::quote(p->shown))});
            return;
        }
    }
    if (prompts_.size() >= config_.questionsAtOnce) {
        req.done(Outcome{Answer::Busy, fmt::format("{} questions to the user are open: not asked",
                                                   prompts_.size())});
        return;
    }
    const Question q = questionFor(req.shown);
    const platform::Asked asked = desktop_.ask(
        platform::DesktopQuestion{"Corvane",
                                  q.summary,
                                  q.body,
                                  {{std::string(kActionSession), "Allow for this session"},
                                   {std::string(kActionAlways), "Always allow"},
                                   {std::string(kActionDeny), "Deny"}},
                                  config_.answerWithin});
    if (!asked.question) {
        // The desktop's connection is gone with the questions it held.
        dropDesktop(asked.error);
        req.done(Outcome{Answer::NoDesktop, asked.error});
        return;
    }
    auto prompt = std::make_unique<Prompt>();
    prompt->key = req.key;
    prompt->shown = req.shown;
    prompt->site = site;
    prompt->deadline = now + config_.answerWithin;
    prompt->question = asked.question;
    prompt->waiters.push_back(std::move(req.done));
    CORVANE_DEBUG("Origin {}: asking the user (answer awaited {})", logfmt::quote(prompt->shown),
                  seconds(config_.answerWithin));
    prompts_.push_back(std::move(prompt));
    open_ = prompts_.size();
}

// Questions whose time is up, those the desktop would not show, and holds
// that are over.
void Gate::expire(Clock::time_point now) {
    std::erase_if(heldUntil_, [now](const auto& h) { return h.second <= now; });
    for (std::size_t i = 0; i < prompts_.size();) {
        Prompt* p = prompts_[i].get();
        if (!p->failure.empty()) {
            resolve(p, Outcome{Answer::NoDesktop, p->failure});
            continue;
        }
        if (p->deadline > now) {
            ++i;
            continue;
        }
        desktop_.close(p->question);
        heldUntil_[p->site] = now + config_.hold;
        logf("Origin {}: no answer from the user within {}: denied, not asked again for {}",
             logfmt::quote(p->shown), seconds(config_.answerWithin), seconds(config_.hold));
        resolve(p, Outcome{Answer::Unanswered,
                           fmt::format("no answer within {}", seconds(config_.answerWithin))});
    }
}

void Gate::run() {
    std::vector<platform::DesktopEvent> events;
    for (;;) {
        std::deque<Pending> todo;
        {
            std::lock_guard lock(qm_);
            if (stop_) break;
            todo.swap(queue_);
        }
        for (auto& p : todo) take(std::move(p));
        if (desktop_.connected()) {
            events.clear();
            const std::string lost = desktop_.process(events);
            for (const auto& e : events) handle(e);
            if (!lost.empty()) {
                logf("{}: questions open are denied", sentence(lost));
                dropDesktop(lost);
            }
        }
        const auto now = Clock::now();
        expire(now);

        // Sleep until the desktop, the store or a connection has something,
        // or until the next deadline (a question's, or the desktop's own).
        std::optional<Clock::time_point> until = desktop_.due();
        for (const auto& p : prompts_) until = until ? std::min(*until, p->deadline) : p->deadline;
        std::optional<std::chrono::milliseconds> timeout;
        if (until)
            timeout =
                std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*until - now),
                           std::chrono::milliseconds(0), std::chrono::milliseconds(86'400'000));
        const platform::Waitable on[] = {wake_.waitable(), watch_->waitable(), desktop_.waitable()};
        const platform::Woken woken = platform::waitFor(on, timeout);
        if (!woken.error.empty()) {
            logf("The origin gate's poll failed: {}", woken.error);
            break;
        }
        if (woken.ready & 1) wake_.clear();
        if (woken.ready & 2) {
            const bool changed = watch_->changed();
            watchFailed();
            if (changed) reload();
        }
    }
    // Stopping: every connection still waiting is answered.
    while (!prompts_.empty())
        resolve(prompts_.front().get(), Outcome{Answer::Unanswered, "the service is stopping"});
    desktop_.disconnect();
}

}  // namespace corvane::consent
