#pragma once
// A session bus of the test's own (dbus-daemon with a config of ours, started
// and stopped by its pid) and a notification service on it that the test
// controls: it owns org.freedesktop.Notifications, keeps every notification
// asked for, and answers each with the action the test chose, or never.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace corvane::test {

class PrivateBus {
public:
    // dbus-daemon listening on a socket in dir; nullptr when it does not start.
    static std::unique_ptr<PrivateBus> start(const std::string& dir);
    // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

private:
    std::string address_;
    std::unique_ptr<Process> daemon_;
};

class FakeNotifications {
public:
    struct Prompt {
        uint32_t id = 0;
        std::string appName, summary, body;
        std::vector<std::string> actions;  // key, label, key, label...
        int32_t expireMs = 0;
    };

    // Connects to the bus at address and owns the notification service's
    // name; nullptr when it cannot.
    static std::unique_ptr<FakeNotifications> start(const std::string& address);
    ~FakeNotifications();

    // Every later notification is answered at once with action (ActionInvoked,
    // then NotificationClosed); "" leaves them open.
    void answerWith(std::string action);
    // Answers the notifications open now: with an action, or closed
    // (NotificationClosed with reason 2, dismissed) for "".
    void answerOpen(const std::string& action);

    std::vector<Prompt> prompts();
    // Waits until n notifications have been asked for.
    bool waitForPrompts(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // The ids the client closed itself (CloseNotification).
    std::vector<uint32_t> closedByClient();

    struct Impl;  // what the bus thread keeps

private:
    FakeNotifications() = default;
    void run();
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

// A desktop of the test's own: a folder, a private bus with its socket in it,
// and the notification service on that bus; all gone with it.
struct PrivateDesktop {
    // False (with why) when dbus-daemon or the notification service cannot start.
    bool start(std::string& why);
    ~PrivateDesktop();

    std::string dir;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeNotifications> notifications;
};

}  // namespace corvane::test
