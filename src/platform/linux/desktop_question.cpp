#include "platform/desktop_question.h"

#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

namespace corvane::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::string busError(int r) {
    return std::strerror(r < 0 ? -r : r);
}

}  // namespace

// The session bus, its two signal matches, and the questions open on it.
struct Desktop::Connection {
    struct Shown {
        Connection* c = nullptr;
        std::uint64_t question = 0;
        std::uint32_t id = 0;         // the notification's, once Notify answered
        std::string server;           // the unique bus name that answered Notify
        sd_bus_slot* call = nullptr;  // the Notify call in flight
    };

    sd_bus* bus = nullptr;
    sd_bus_slot* actions = nullptr;
    sd_bus_slot* closed = nullptr;
    std::map<std::uint64_t, std::unique_ptr<Shown>> shown;
    std::uint64_t last = 0;
    std::vector<DesktopEvent>* events = nullptr;  // while process() runs

    ~Connection() {
        for (auto& [q, s] : shown) sd_bus_slot_unref(s->call);
        sd_bus_slot_unref(actions);
        sd_bus_slot_unref(closed);
        if (bus) sd_bus_flush_close_unref(bus);
    }

    // Signals are matched from any sender, and taken only from the one that
    // answered our Notify (a well-known name cannot be matched locally).
    Shown* byId(std::uint32_t id, const char* sender) {
        for (auto& [q, s] : shown)
            if (s->id != 0 && s->id == id && sender && s->server == sender) return s.get();
        return nullptr;
    }
    void tell(DesktopEvent e) {
        if (events) events->push_back(std::move(e));
    }
};

Desktop::Desktop(std::string address) : address_(std::move(address)) {}

Desktop::~Desktop() = default;

bool Desktop::connected() const {
    return c_ != nullptr;
}

void Desktop::disconnect() {
    c_.reset();
}

namespace {

int onAction(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Desktop::Connection*>(self);
    uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(m, "us", &id, &action) < 0) return 0;
    if (auto* s = c->byId(id, sd_bus_message_get_sender(m)))
        c->tell({s->question, DesktopEvent::Kind::Answered, action ? action : ""});
    return 0;
}

int onClosed(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* c = static_cast<Desktop::Connection*>(self);
    uint32_t id = 0, reason = 0;
    if (sd_bus_message_read(m, "uu", &id, &reason) < 0) return 0;
    if (auto* s = c->byId(id, sd_bus_message_get_sender(m)))
        c->tell({s->question, DesktopEvent::Kind::Dismissed, {}});
    return 0;
}

// The answer to Notify: the notification's id, or why there is none.
int onReply(sd_bus_message* reply, void* self, sd_bus_error*) {
    // A question's slot goes with it: a reply never finds it gone.
    auto* s = static_cast<Desktop::Connection::Shown*>(self);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(reply);
        s->c->tell({s->question, DesktopEvent::Kind::Failed,
                    fmt::format("no notification service ({})",
                                e && e->message ? e->message : "Notify failed")});
        return 0;
    }
    uint32_t id = 0;
    sd_bus_message_read(reply, "u", &id);
    s->id = id;
    const char* sender = sd_bus_message_get_sender(reply);
    s->server = sender ? sender : "";
    return 0;
}

}  // namespace

Asked Desktop::ask(const DesktopQuestion& q) {
    if (!c_) {
        auto c = std::make_unique<Connection>();
        int r;
        if (address_.empty()) {
            r = sd_bus_open_user(&c->bus);
        } else {
            r = sd_bus_new(&c->bus);
            if (r >= 0) r = sd_bus_set_address(c->bus, address_.c_str());
            if (r >= 0) r = sd_bus_set_bus_client(c->bus, 1);
            if (r >= 0) r = sd_bus_start(c->bus);
        }
        if (r < 0) return {0, fmt::format("no session bus ({})", busError(r))};
        r = sd_bus_match_signal_async(c->bus, &c->actions, nullptr, kPath, kInterface,
                                      "ActionInvoked", onAction, nullptr, c.get());
        if (r >= 0)
            r = sd_bus_match_signal_async(c->bus, &c->closed, nullptr, kPath, kInterface,
                                          "NotificationClosed", onClosed, nullptr, c.get());
        if (r < 0) return {0, fmt::format("the session bus refused a match ({})", busError(r))};
        c_ = std::move(c);
    }
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(c_->bus, &m, kService, kPath, kInterface, "Notify");
    const int32_t expire = static_cast<int32_t>(
        std::min<int64_t>(q.within.count(), std::numeric_limits<int32_t>::max()));
    if (r >= 0)
        r = sd_bus_message_append(m, "susss", q.app.c_str(), uint32_t{0}, "", q.summary.c_str(),
                                  q.body.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& [key, label] : q.actions) {
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', label.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}i", 1, "urgency", "y", 1, expire);
    auto s = std::make_unique<Connection::Shown>();
    s->c = c_.get();
    s->question = ++c_->last;
    if (r >= 0)
        r = sd_bus_call_async(c_->bus, &s->call, m, onReply, s.get(),
                              static_cast<uint64_t>(q.within.count()) * 1000);
    sd_bus_message_unref(m);
    if (r < 0) {
        c_.reset();
        return {0, fmt::format("the session bus failed ({})", busError(r))};
    }
    const std::uint64_t question = s->question;
    c_->shown.emplace(question, std::move(s));
    return {question, {}};
}

void Desktop::close(std::uint64_t question) {
    if (!c_) return;
    auto it = c_->shown.find(question);
    if (it == c_->shown.end() || it->second->id == 0) return;
    sd_bus_call_method_async(c_->bus, nullptr, it->second->server.c_str(), kPath, kInterface,
                             "CloseNotification", nullptr, nullptr, "u", it->second->id);
}

void Desktop::forget(std::uint64_t question) {
    if (!c_) return;
    auto it = c_->shown.find(question);
    if (it == c_->shown.end()) return;
    sd_bus_slot_unref(it->second->call);
    c_->shown.erase(it);
}

std::string Desktop::process(std::vector<DesktopEvent>& events) {
    if (!c_) return {};
    c_->events = &events;
    int r;
    while ((r = sd_bus_process(c_->bus, nullptr)) > 0) {
    }
    c_->events = nullptr;
    if (r >= 0) return {};
    c_.reset();
    return fmt::format("the session bus went away ({})", busError(r));
}

Waitable Desktop::waitable() const {
    if (!c_) return {};
    return {sd_bus_get_fd(c_->bus), static_cast<std::uint32_t>(sd_bus_get_events(c_->bus))};
}

std::optional<std::chrono::steady_clock::time_point> Desktop::due() const {
    uint64_t until = 0;
    if (!c_ || sd_bus_get_timeout(c_->bus, &until) < 0 || until == UINT64_MAX) return std::nullopt;
    // sd-bus counts on CLOCK_MONOTONIC, as steady_clock does here.
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(until));
}

}  // namespace corvane::platform
