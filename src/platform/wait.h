#pragma once
// A thread's sleep until one of a few things has something for it or a time
// is up, and the wake-up that another thread gives it. The origin gate's
// thread sleeps so, on its wake-up, the watch on the store's folder and the
// desktop's connection; nothing wakes it otherwise.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvane::platform {

// What a thread can sleep on, as the platform's facilities give it: a
// descriptor and the events asked of it on Linux, an event's handle on
// Windows. A handle of -1 is nothing to wait for (a facility not running).
struct Waitable {
    std::intptr_t handle = -1;
    std::uint32_t events = 0;
};

// Wakes a thread asleep in waitFor, from any thread. A wake given while
// nobody sleeps ends the next sleep at once; clear() takes the wakes given.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // False when the system gave none: waitFor then ends only by its time.
    bool ok() const { return handle_ != -1; }
    void wake();
    Waitable waitable() const;
    void clear();

private:
    std::intptr_t handle_ = -1;
};

struct Woken {
    std::uint32_t ready = 0;  // bit i: on[i] has something
    std::string error;        // why the wait itself failed; "" when it did not
};

// Sleeps until one of on (at most 32) has something or timeout has passed
// (nullopt: no limit). An interrupted sleep returns with nothing ready.
Woken waitFor(std::span<const Waitable> on, std::optional<std::chrono::milliseconds> timeout);

}  // namespace corvane::platform
