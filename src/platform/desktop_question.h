#pragma once
// Questions put to the user of this desktop session, each with a few actions
// to choose from, shown until the user answers or dismisses it, its time is up
// or it is taken back. On Linux a notification with actions through the
// desktop's notification service (org.freedesktop.Notifications on the
// session bus). The origin gate asks through one Desktop on its own thread:
// nothing here blocks, and what the user did comes out of process().
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/wait.h"

namespace corvane::platform {

struct DesktopQuestion {
    std::string app;  // who asks, as the desktop shows it
    std::string summary, body;
    std::vector<std::pair<std::string, std::string>> actions;  // key and label, in order
    std::chrono::milliseconds within{0};                       // shown for as long at most
};

// What became of a question.
struct DesktopEvent {
    enum class Kind {
        Answered,   // text: the action's key
        Dismissed,  // closed by the user or the desktop, without an action
        Failed,     // the desktop would not show it; text: why, in a few words
    };
    std::uint64_t question = 0;
    Kind kind = Kind::Dismissed;
    std::string text;
};

struct Asked {
    std::uint64_t question = 0;  // 0 when it could not be asked
    std::string error;           // why not, in a few words
};

// One thread's connection to the desktop, made at the first question and
// kept until it fails or disconnect().
class Desktop {
public:
    // address: where the desktop is ("" for this session's own; on Linux the
    // session bus's address).
    explicit Desktop(std::string address);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool connected() const;
    // Puts the question before the user, connecting first when needed. On an
    // error the connection is dropped, with every question open.
    Asked ask(const DesktopQuestion& question);
    // Takes a question off the screen, if the desktop showed it already.
    void close(std::uint64_t question);
    // No more events for question; an answer still on its way is dropped.
    void forget(std::uint64_t question);
    // Drops the connection and every question open.
    void disconnect();

    // Handles what the desktop sent, without waiting: the events come out in
    // order. Returns why the connection was lost ("" while it holds); it is
    // dropped then, after the events that came before.
    std::string process(std::vector<DesktopEvent>& events);
    // Has something for process() when the desktop sent something; nothing
    // while not connected.
    Waitable waitable() const;
    // When process() must run again whatever came (the connection's own
    // time limits).
    std::optional<std::chrono::steady_clock::time_point> due() const;

    struct Connection;

private:
    std::string address_;
    std::unique_ptr<Connection> c_;
};

}  // namespace corvane::platform
