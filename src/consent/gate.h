#pragma once
// Whether a web page's origin may use the service when neither the command
// line nor loopback admits it: stored in the origin store (store.h), granted
// for this session, or asked of the user through the desktop
// (platform/desktop_question.h: on Linux the notification service on the
// session bus).
//
// One thread of its own keeps the desktop's connection, the open questions
// and a watch on the store's folder (platform/folder_watch.h): it sleeps
// (platform/wait.h) until the desktop, the store or a connection has
// something for it, or a question's time is up. Connections never wait on
// it: they are told the outcome through the callback they gave, and wait for
// it on their own executor.
//
// The rules: one question for an origin at a time (every connection of that
// origin waits for the same answer, a few of them at most), and one for a
// site (its registrable domain, site.h), so that no site can take the places
// of the others by making up names; at most a few questions open for the
// whole service (past them: refused without asking); no answer within the
// limit, a "Deny" or a dismissed question denies the origin, and no origin of
// its site is asked about again for the hold. Only an origin in the form a
// browser sends, on a host a browser sends (site.h), is put before the user.
// "Allow for this session" lasts until the process ends; "Always allow"
// writes the origin to the store. A revocation in the store (corvane origins
// revoke) forgets the session's grant and the hold, and is handed to
// onRevoked.
//
// The watch follows the store's folder: removed (with the folders above it)
// and made again, it is watched again and the store read anew.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "consent/store.h"
#include "platform/desktop_question.h"
#include "platform/folder_watch.h"
#include "platform/wait.h"

namespace corvane::consent {

// The words of a question, in the service's own words. The origin is named as
// the browser sent it and nothing else of the request appears.
struct Question {
    std::string summary;
    std::string body;
};
Question questionFor(std::string_view origin);

// The actions offered, as key and label, in the order shown.
inline constexpr std::string_view kActionSession = "session";
inline constexpr std::string_view kActionAlways = "always";
inline constexpr std::string_view kActionDeny = "deny";

enum class Answer {
    Session,     // allowed until the service exits
    Always,      // allowed and stored
    Denied,      // "Deny", or the question dismissed
    Unanswered,  // no answer within the limit
    Held,        // denied a short while ago (its site): not asked
    Busy,        // as many questions open as may be (for its site): not asked
    Unaskable,   // not an origin a browser sends: not asked
    NoDesktop,   // no session bus or no notification service: not asked
};

struct Outcome {
    Answer answer = Answer::Unanswered;
    // For the refusal's log line: why, in a few words.
    std::string why;
    bool admitted() const { return answer == Answer::Session || answer == Answer::Always; }
};

class Gate {
public:
    using Clock = std::chrono::steady_clock;
    using Done = std::function<void(Outcome)>;

    struct Config {
        std::string storePath;
        // The session bus's address; "" for the user's (DBUS_SESSION_BUS_ADDRESS,
        // else $XDG_RUNTIME_DIR/bus).
        std::string busAddress;
        std::chrono::milliseconds answerWithin{60'000};
        std::chrono::milliseconds hold{600'000};
        std::size_t questionsAtOnce = 3;
        std::size_t waitersPerOrigin = 16;
        // An origin revoked in the store (its normalised form), on the gate's
        // thread.
        std::function<void(const std::string&)> onRevoked;
    };

    // Reads the store and starts the thread.
    explicit Gate(Config config);
    // Answers every connection still waiting as unanswered, and ends the thread.
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Stored as allowed, or granted for this session; key is the origin as
    // admission normalises it. Any thread.
    bool granted(std::string_view key) const;
    // When the user denied key (Deny, or the question closed): the time left
    // before it may be asked again; nullopt otherwise, or once that time has
    // passed. Any thread.
    std::optional<std::chrono::seconds> deniedFor(std::string_view key) const;

    // Asks the user whether the pages of origin may connect, unless key is
    // granted, held or already asked about (then the answer of that question
    // comes). shown is the origin as the browser sent it. done is called once,
    // on the gate's thread (or on the caller's, for an answer known at once).
    void ask(std::string key, std::string shown, Done done);

    const std::string& storePath() const { return config_.storePath; }
    // Questions to the user open now. Any thread.
    std::size_t questionsOpen() const { return open_.load(); }

private:
    struct Pending {
        std::string key, shown;
        Done done;
    };
    struct Prompt {
        std::string key, shown, site;
        Clock::time_point deadline;
        uint64_t question = 0;  // the desktop's
        std::string failure;    // why the desktop would not show it
        std::vector<Done> waiters;
    };

    void run();
    void take(Pending p);
    void resolve(Prompt* prompt, const Outcome& outcome);
    void expire(Clock::time_point now);
    void reload();
    void watchStore();
    void watchFailed();
    void handle(const platform::DesktopEvent& event);
    void dropDesktop(const std::string& why);
    Prompt* promptOf(uint64_t question);
    void answered(Prompt* prompt, std::string_view action);
    void closed(Prompt* prompt);
    void forget(Prompt* prompt);

    const Config config_;

    mutable std::mutex m_;  // guards store_, session_ and denied_
    Store store_;
    std::set<std::string, std::less<>> session_;
    std::map<std::string, Clock::time_point, std::less<>> denied_;  // sites the user denied, until

    std::mutex qm_;  // guards queue_ and stop_
    std::deque<Pending> queue_;
    bool stop_ = false;
    platform::Wakeup wake_;

    // The gate's thread only (and the constructor, before it starts).
    std::unique_ptr<platform::FolderWatch> watch_;
    platform::Desktop desktop_;
    std::vector<std::unique_ptr<Prompt>> prompts_;
    std::atomic<std::size_t> open_{0};  // prompts_.size(), for other threads
    std::unordered_map<std::string, Clock::time_point> heldUntil_;  // by site
    std::thread thread_;
};

}  // namespace corvane::consent
