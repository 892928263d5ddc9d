/*
 * Gives a test a desktop session of its own: a dbus-daemon on a socket in a temporary folder, and
 * a notification service on that bus. The service runs on one thread, which handles the D-Bus
 * calls and sends the signals. Test threads touch only the state under the mutex: they read
 * recorded prompts, set an automatic answer, or queue answers and wake the bus thread through an
 * eventfd. The bus has to be up before the service starts and is taken down after it.
 */
#include "notifications.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include <systemd/sd-bus.h>

namespace corvane::test {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    const std::string socket = dir + "/bus";
    {
        // The inner block closes the file, so the whole configuration is on disk before the daemon
        // reads it.
        std::ofstream f(config);
        f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path="
          << socket
          << "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n";
    }
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus);
    // The address goes to standard error, which the Process reads.
    bus->daemon_ = Process::start(
        {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=2"}, {}, true);
    // Waiting for the printed address means the socket is listening before a client is told of it.
    // After 5 seconds without it the start fails with null.
    if (!bus->daemon_ || !bus->daemon_->waitFor("unix:path=" + socket, 5s)) return nullptr;
    bus->address_ = "unix:path=" + socket;
    return bus;
}

// The mutex guards the lists, the automatic answer, the queue and nextId. Once the thread runs,
// the bus connection belongs to that thread alone until it is joined.
struct FakeNotifications::Impl {
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    int wake = -1;
    std::atomic<bool> stop{false};

    std::mutex m;
    std::condition_variable cv;
    std::vector<Prompt> prompts;
    // Notifications still awaiting an answer; one answered automatically never enters this list.
    std::vector<uint32_t> open;
    std::vector<uint32_t> closedByClient;
    std::string autoAnswer;
    // Answers to send from the bus thread: id, action ("" closes as dismissed).
    std::deque<std::pair<uint32_t, std::string>> toSend;
    uint32_t nextId = 1;

    // The eventfd keeps its count until it is read, so a wake sent just before the bus thread
    // starts to poll is not lost.
    void poke() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }

    // Runs on the bus thread. An action gives two signals, ActionInvoked and then
    // NotificationClosed with reason 3; an empty action gives only the second, with reason 2.
    void send(uint32_t id, const std::string& action) {
        if (!action.empty())
            sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", id, action.c_str());
        sd_bus_emit_signal(bus, kPath, kInterface, "NotificationClosed", "uu", id,
                           action.empty() ? 2u : 3u);
    }

    // Arguments have to be read in the order of the signature susssasa{sv}i. The strings read here
    // point into the message, so they are copied into the Prompt.
    static int notify(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* impl = static_cast<Impl*>(self);
        Prompt p;
        const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        uint32_t replaces = 0;
        if (sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body) < 0)
            return -EINVAL;
        char** actions = nullptr;
        // The array and each string in it are allocated for the caller, hence the two levels of
        // free below.
        if (sd_bus_message_read_strv(m, &actions) < 0) return -EINVAL;
        for (char** a = actions; a && *a; ++a) {
            p.actions.emplace_back(*a);
            free(*a);
        }
        free(actions);
        // The hints are not used, but must be stepped over to reach the expiry time behind them.
        sd_bus_message_skip(m, "a{sv}");
        sd_bus_message_read(m, "i", &p.expireMs);
        p.appName = app ? app : "";
        p.summary = summary ? summary : "";
        p.body = body ? body : "";
        std::string answer;
        {
            std::lock_guard lock(impl->m);
            p.id = impl->nextId++;
            impl->prompts.push_back(p);
            // Copied under the lock, so a change by answerWith during the call can't split the
            // decision: the prompt is either answered or kept open.
            answer = impl->autoAnswer;
            if (answer.empty()) impl->open.push_back(p.id);
            impl->cv.notify_all();
        }
        const int r = sd_bus_reply_method_return(m, "u", p.id);
        // Signals go after the reply, as a notification service sends them.
        if (!answer.empty()) impl->send(p.id, answer);
        return r;
    }

    static int close(sd_bus_message* m, void* self, sd_bus_error*) {
        auto* impl = static_cast<Impl*>(self);
        uint32_t id = 0;
        sd_bus_message_read(m, "u", &id);
        {
            std::lock_guard lock(impl->m);
            impl->closedByClient.push_back(id);
            // Keeps a later answerOpen from answering a notification the client has already
            // closed.
            std::erase(impl->open, id);
        }
        const int r = sd_bus_reply_method_return(m, "");
        sd_bus_emit_signal(impl->bus, kPath, kInterface, "NotificationClosed", "uu", id, 3u);
        return r;
    }

    static int capabilities(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "as", 2, "actions", "body");
    }

    static int information(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "ssss", "fake", "corvane tests", "1", "1.2");
    }
};

namespace {
// The signatures have to agree with what the handlers read and reply, as sd-bus checks calls
// against this table before passing them on.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotifications::Impl::notify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", FakeNotifications::Impl::close,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", FakeNotifications::Impl::capabilities,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", FakeNotifications::Impl::information,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
}  // namespace

std::unique_ptr<FakeNotifications> FakeNotifications::start(const std::string& address) {
    auto f = std::unique_ptr<FakeNotifications>(new FakeNotifications);
    f->impl_ = std::make_unique<Impl>();
    Impl& i = *f->impl_;
    int r = sd_bus_new(&i.bus);
    if (r >= 0) r = sd_bus_set_address(i.bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(i.bus, 1);
    if (r >= 0) r = sd_bus_start(i.bus);
    // The Impl pointer comes back to the handlers as self. Impl is on the heap, so the address
    // holds when the owner is moved.
    if (r >= 0)
        r = sd_bus_add_object_vtable(i.bus, &i.object, kPath, kInterface, kVtable, f->impl_.get());
    // Asked for last, so whoever sees the name finds the object already there. With flags 0 the
    // request fails if another client owns the name, instead of queueing.
    if (r >= 0) r = sd_bus_request_name(i.bus, kName, 0);
    if (r < 0) {
        sd_bus_slot_unref(i.object);
        sd_bus_flush_close_unref(i.bus);
        i.bus = nullptr;
        return nullptr;
    }
    i.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    f->thread_ = std::thread([raw = f.get()] { raw->run(); });
    return f;
}

FakeNotifications::~FakeNotifications() {
    if (!impl_) return;
    // The flag is set before the wake, so the thread finds it on its next check. The join comes
    // before the bus is released, because the loop uses it until then.
    impl_->stop = true;
    impl_->poke();
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(impl_->object);
    if (impl_->bus) sd_bus_flush_close_unref(impl_->bus);
    if (impl_->wake >= 0) ::close(impl_->wake);
}

void FakeNotifications::run() {
    Impl& i = *impl_;
    while (!i.stop) {
        // Handles messages until none is left. Those already read into the library's queue would
        // not make the descriptor readable, so polling earlier could leave them waiting.
        while (sd_bus_process(i.bus, nullptr) > 0) {
        }
        std::deque<std::pair<uint32_t, std::string>> todo;
        {
            std::lock_guard lock(i.m);
            // Taking the whole queue at once lets the signals go out without holding the lock.
            todo.swap(i.toSend);
        }
        for (const auto& [id, action] : todo) i.send(id, action);
        // Sending may have left work on the connection, so it is processed again before the thread
        // sleeps.
        if (!todo.empty()) continue;
        pollfd fds[2] = {{sd_bus_get_fd(i.bus), static_cast<short>(sd_bus_get_events(i.bus)), 0},
                         {i.wake, POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) {
            // Reading sets the count back to zero; otherwise each later poll would return at once.
            uint64_t n;
            [[maybe_unused]] ssize_t got = ::read(i.wake, &n, sizeof n);
        }
    }
}

// Applies to notifications that arrive from now on. An empty action leaves them open, so a
// dismissal can be sent only through answerOpen.
void FakeNotifications::answerWith(std::string action) {
    std::lock_guard lock(impl_->m);
    impl_->autoAnswer = std::move(action);
}

// Returns once the answers are queued, not when they are sent. With ids 1 and 3 open, both get the
// same action, and clearing the list keeps them from being answered twice.
void FakeNotifications::answerOpen(const std::string& action) {
    {
        std::lock_guard lock(impl_->m);
        for (uint32_t id : impl_->open) impl_->toSend.emplace_back(id, action);
        impl_->open.clear();
    }
    impl_->poke();
}

std::vector<FakeNotifications::Prompt> FakeNotifications::prompts() {
    std::lock_guard lock(impl_->m);
    return impl_->prompts;
}

// Counts all prompts since the start, not new ones: a caller that has seen 2 passes 3 to wait for
// the next. Returns false if the time runs out first.
bool FakeNotifications::waitForPrompts(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->m);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->prompts.size() >= n; });
}

std::vector<uint32_t> FakeNotifications::closedByClient() {
    std::lock_guard lock(impl_->m);
    return impl_->closedByClient;
}

bool PrivateDesktop::start(std::string& why) {
    char name[] = "/tmp/corvane-consent-XXXXXX";
    if (!mkdtemp(name)) {
        why = "no folder of its own";
        return false;
    }
    // Stored before the later steps, so the destructor removes the folder even if one of them
    // fails.
    dir = name;
    bus = PrivateBus::start(dir);
    if (!bus) {
        why = "dbus-daemon is needed";
        return false;
    }
    notifications = FakeNotifications::start(bus->address());
    if (!notifications) why = "the notification service did not start";
    return notifications != nullptr;
}

PrivateDesktop::~PrivateDesktop() {
    // The service leaves the bus before the daemon ends, and the folder with the socket goes last.
    notifications.reset();
    bus.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace corvane::test
