#include "consent/gate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "common/log.h"
#include "common/logfmt.h"
#include "consent/site.h"

namespace corvane::consent {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::string seconds(std::chrono::milliseconds ms) {
    return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

int64_t wallNow() {
    return static_cast<int64_t>(::time(nullptr));
}

std::string busError(int r) {
    return std::strerror(r < 0 ? -r : r);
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

// The session bus connection and its two signal matches.
struct Gate::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* actions = nullptr;
    sd_bus_slot* closed = nullptr;
    ~Bus() {
        sd_bus_slot_unref(actions);
        sd_bus_slot_unref(closed);
        if (bus) sd_bus_flush_close_unref(bus);
    }
};

Gate::Gate(Config config) : config_(std::move(config)) {
    std::string err;
    if (!loadStore(config_.storePath, store_, err)) logf("Origin store: {}", err);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watchStore();
    thread_ = std::thread([this] { run(); });
}

Gate::~Gate() {
    {
        std::lock_guard lock(qm_);
        stop_ = true;
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    for (auto& p : queue_) p.done(Outcome{Answer::Unanswered, "the service is stopping"});
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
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
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// The store's folder, watched for the store's file written whole (a rename
// onto it, or an editor's write) or removed. The folder is made when missing,
// so that it can be watched before the first origin is stored.
void Gate::watchStore() {
    const std::string dir = std::filesystem::path(config_.storePath).parent_path().string();
    std::error_code ec;
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) {
        logf("Origin store: cannot watch {}: {}; changes to it are seen after a restart", dir,
             std::strerror(errno));
        return;
    }
    armWatch();
}

// Watches the store's folder and the one above it, which tells when the
// folder goes or comes back; while the folder is missing, the nearest folder
// on the way to it that exists, for the next one to be made. Called again
// whenever one of them changes, so that the watch follows the folder however
// often it is removed and made again.
void Gate::armWatch() {
    namespace fs = std::filesystem;
    for (int wd : {storeWd_, aboveWd_})
        if (wd >= 0) ::inotify_rm_watch(inotify_, wd);
    storeWd_ = aboveWd_ = -1;
    aboveName_.clear();
    constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    constexpr uint32_t kNames = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
    const fs::path folder = fs::path(config_.storePath).parent_path();
    auto add = [&](const fs::path& p, uint32_t mask) {
        const int wd = ::inotify_add_watch(inotify_, p.c_str(), mask);
        if (wd < 0 && !watchFailed_) {
            watchFailed_ = true;
            logf("Origin store: cannot watch {}: {}; changes to it are seen after a restart",
                 p.string(), std::strerror(errno));
        }
        return wd;
    };
    // A folder on the way may be made between the look and the watch: then
    // the watch missed it, and the look is made again.
    for (int tries = 0; tries < 16; ++tries) {
        fs::path at = folder;
        std::string next;
        std::error_code ec;
        while (!fs::is_directory(at, ec)) {
            if (!at.has_relative_path()) return;
            next = at.filename().string();
            at = at.parent_path();
        }
        if (at == folder) {
            storeWd_ = add(folder, IN_CLOSE_WRITE | kNames | kSelf);
            if (folder.has_relative_path()) {
                aboveWd_ = add(folder.parent_path(), kNames | kSelf);
                aboveName_ = folder.filename().string();
            }
            return;
        }
        aboveWd_ = add(at, kNames | kSelf);
        aboveName_ = next;
        if (!fs::is_directory(at / next, ec)) return;
        if (aboveWd_ >= 0) ::inotify_rm_watch(inotify_, aboveWd_);
        aboveWd_ = -1;
    }
}

// What the watch read: the store changed, or the folders on the way to it.
void Gate::watchEvents() {
    alignas(inotify_event) char buf[4096];
    bool reread = false, rearm = false;
    const std::string name = std::filesystem::path(config_.storePath).filename().string();
    constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (char* at = buf; at < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) rearm = reread = true;
            if (ev->wd < 0) continue;
            const bool named = ev->len > 0;
            if (ev->wd == storeWd_) {
                if (ev->mask & kGone)
                    rearm = reread = true;
                else if (named && name == ev->name)
                    reread = true;
            } else if (ev->wd == aboveWd_) {
                if (ev->mask & kGone)
                    rearm = true;
                else if (named && aboveName_ == ev->name)
                    rearm = reread = true;
            }
        }
    }
    // Read after the watch is armed again: a store written before it was, in a
    // folder made while none was watched, is seen all the same.
    if (rearm) {
        armWatch();
        reread = true;
    }
    if (reread) reload();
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

bool Gate::connectBus(std::string& err) {
    auto b = std::make_unique<Bus>();
    int r;
    if (config_.busAddress.empty()) {
        r = sd_bus_open_user(&b->bus);
    } else {
        r = sd_bus_new(&b->bus);
        if (r >= 0) r = sd_bus_set_address(b->bus, config_.busAddress.c_str());
        if (r >= 0) r = sd_bus_set_bus_client(b->bus, 1);
        if (r >= 0) r = sd_bus_start(b->bus);
    }
    if (r < 0) {
        err = fmt::format("no session bus ({})", busError(r));
        return false;
    }
    // Signals are matched from any sender, and taken only from the one that
    // answered our Notify (a well-known name cannot be matched locally).
    auto onAction = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
        uint32_t id = 0;
        const char* action = nullptr;
        if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
        auto* gate = static_cast<Gate*>(self);
        if (Prompt* p = gate->promptById(id, sd_bus_message_get_sender(m)))
            gate->answered(p, action ? action : "");
        return 0;
    };
    auto onClosed = [](sd_bus_message* m, void* self, sd_bus_error*) -> int {
        uint32_t id = 0, reason = 0;
        if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
        auto* gate = static_cast<Gate*>(self);
        if (Prompt* p = gate->promptById(id, sd_bus_message_get_sender(m))) {
            logf(
                "Origin {}: the question was closed without an answer: denied, not asked again "
                "for {}",
                logfmt::quote(p->shown), seconds(gate->config_.hold));
            gate->heldUntil_[p->site] = Clock::now() + gate->config_.hold;
            gate->resolve(p, Outcome{Answer::Denied, "the question was closed without an answer"});
        }
        return 0;
    };
    r = sd_bus_match_signal_async(b->bus, &b->actions, nullptr, kPath, kInterface, "ActionInvoked",
                                  onAction, nullptr, this);
    if (r >= 0)
        r = sd_bus_match_signal_async(b->bus, &b->closed, nullptr, kPath, kInterface,
                                      "NotificationClosed", onClosed, nullptr, this);
    if (r < 0) {
        err = fmt::format("the session bus refused a match ({})", busError(r));
        return false;
    }
    bus_ = std::move(b);
    return true;
}

void Gate::dropBus(const std::string& why) {
    while (!prompts_.empty()) resolve(prompts_.front().get(), Outcome{Answer::NoDesktop, why});
    bus_.reset();
}

Gate::Prompt* Gate::promptById(uint32_t id, std::string_view sender) {
    for (auto& p : prompts_)
        if (p->id != 0 && p->id == id && p->server == sender) return p.get();
    return nullptr;
}

void Gate::forget(Prompt* prompt) {
    sd_bus_slot_unref(static_cast<sd_bus_slot*>(prompt->call));
    prompt->call = nullptr;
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
    std::string err;
    if (!bus_ && !connectBus(err)) {
        req.done(Outcome{Answer::NoDesktop, err});
        return;
    }
    const Question q = questionFor(req.shown);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_->bus, &m, kService, kPath, kInterface, "Notify");
    const int32_t expire = static_cast<int32_t>(
        std::min<int64_t>(config_.answerWithin.count(), std::numeric_limits<int32_t>::max()));
    if (r >= 0)
        r = sd_bus_message_append(m, "susssasa{sv}i", "Corvane", uint32_t{0}, "", q.summary.c_str(),
                                  q.body.c_str(), 6, std::string(kActionSession).c_str(),
                                  "Allow for this session", std::string(kActionAlways).c_str(),
                                  "Always allow", std::string(kActionDeny).c_str(), "Deny", 1,
                                  "urgency", "y", 1, expire);
    auto prompt = std::make_unique<Prompt>();
    prompt->key = req.key;
    prompt->shown = req.shown;
    prompt->site = site;
    prompt->deadline = now + config_.answerWithin;
    prompt->waiters.push_back(std::move(req.done));
    auto onReply = [](sd_bus_message* reply, void* self, sd_bus_error*) -> int {
        // The prompt's slot goes with it: a reply never finds it gone.
        auto* p = static_cast<Prompt*>(self);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(reply);
            p->failure = e && e->message ? e->message : "Notify failed";
            return 0;
        }
        uint32_t id = 0;
        sd_bus_message_read(reply, "u", &id);
        p->id = id;
        const char* sender = sd_bus_message_get_sender(reply);
        p->server = sender ? sender : "";
        return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
        r = sd_bus_call_async(bus_->bus, &slot, m, onReply, prompt.get(),
                              static_cast<uint64_t>(config_.answerWithin.count()) * 1000);
    sd_bus_message_unref(m);
    if (r < 0) {
        const std::string why = fmt::format("the session bus failed ({})", busError(r));
        auto waiters = std::move(prompt->waiters);
        dropBus(why);
        for (auto& w : waiters) w(Outcome{Answer::NoDesktop, why});
        return;
    }
    prompt->call = slot;
    CORVANE_DEBUG("Origin {}: asking the user (answer awaited {})", logfmt::quote(prompt->shown),
                  seconds(config_.answerWithin));
    prompts_.push_back(std::move(prompt));
    open_ = prompts_.size();
}

// Questions whose time is up, Notify calls that failed, and holds that are over.
void Gate::expire(Clock::time_point now) {
    std::erase_if(heldUntil_, [now](const auto& h) { return h.second <= now; });
    for (std::size_t i = 0; i < prompts_.size();) {
        Prompt* p = prompts_[i].get();
        if (!p->failure.empty()) {
            const std::string why = fmt::format("no notification service ({})", p->failure);
            resolve(p, Outcome{Answer::NoDesktop, why});
            continue;
        }
        if (p->deadline > now) {
            ++i;
            continue;
        }
        if (p->id != 0 && bus_)
            sd_bus_call_method_async(bus_->bus, nullptr, p->server.c_str(), kPath, kInterface,
                                     "CloseNotification", nullptr, nullptr, "u", p->id);
        heldUntil_[p->site] = now + config_.hold;
        logf("Origin {}: no answer from the user within {}: denied, not asked again for {}",
             logfmt::quote(p->shown), seconds(config_.answerWithin), seconds(config_.hold));
        resolve(p, Outcome{Answer::Unanswered,
                           fmt::format("no answer within {}", seconds(config_.answerWithin))});
    }
}

void Gate::run() {
    for (;;) {
        std::deque<Pending> todo;
        {
            std::lock_guard lock(qm_);
            if (stop_) break;
            todo.swap(queue_);
        }
        for (auto& p : todo) take(std::move(p));
        if (bus_) {
            int r;
            while ((r = sd_bus_process(bus_->bus, nullptr)) > 0) {
            }
            if (r < 0) {
                logf("The session bus went away ({}): questions open are denied", busError(r));
                dropBus(fmt::format("the session bus went away ({})", busError(r)));
            }
        }
        const auto now = Clock::now();
        expire(now);

        // Sleep until the bus, the store or a connection has something, or
        // until the next deadline (a question's, or the bus's own).
        pollfd fds[3] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}, {-1, 0, 0}};
        int64_t waitMs = -1;
        for (const auto& p : prompts_) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(p->deadline - now).count();
            waitMs = waitMs < 0 ? std::max<int64_t>(left, 0) : std::min<int64_t>(waitMs, left);
        }
        if (bus_) {
            fds[2].fd = sd_bus_get_fd(bus_->bus);
            fds[2].events = static_cast<short>(sd_bus_get_events(bus_->bus));
            uint64_t until = 0;
            if (sd_bus_get_timeout(bus_->bus, &until) >= 0 && until != UINT64_MAX) {
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                const uint64_t nowUs = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 +
                                       static_cast<uint64_t>(ts.tv_nsec) / 1000;
                const int64_t busMs =
                    until > nowUs ? static_cast<int64_t>((until - nowUs + 999) / 1000) : 0;
                waitMs = waitMs < 0 ? busMs : std::min(waitMs, busMs);
            }
        }
        const int timeout =
            waitMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(waitMs, 24 * 3600 * 1000));
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
            logf("The origin gate's poll failed: {}", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t n;
            [[maybe_unused]] ssize_t got = ::read(wake_, &n, sizeof n);
        }
        if (inotify_ >= 0 && (fds[1].revents & POLLIN)) watchEvents();
    }
    // Stopping: every connection still waiting is answered.
    while (!prompts_.empty())
        resolve(prompts_.front().get(), Outcome{Answer::Unanswered, "the service is stopping"});
    bus_.reset();
}

}  // namespace corvane::consent
