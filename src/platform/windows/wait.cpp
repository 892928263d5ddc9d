#include "platform/wait.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows/errors.h"

namespace corvane::platform {

namespace {

HANDLE handleOf(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace

// A manual-reset event: set until clear(), so that a wake given while nobody
// sleeps ends the next sleep, however many come.
Wakeup::Wakeup() {
    if (HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr))
        handle_ = reinterpret_cast<std::intptr_t>(h);
}

Wakeup::~Wakeup() {
    if (ok()) CloseHandle(handleOf(handle_));
}

void Wakeup::wake() {
    if (ok()) SetEvent(handleOf(handle_));
}

Waitable Wakeup::waitable() const {
    return {handle_, 0};
}

void Wakeup::clear() {
    if (ok()) ResetEvent(handleOf(handle_));
}

// Every handle waited on here is a manual-reset event (the platform's own
// facilities give no other), so that looking at one does not take it.
Woken waitFor(std::span<const Waitable> on, std::optional<std::chrono::milliseconds> timeout) {
    HANDLE handles[32];
    std::size_t index[32];
    DWORD n = 0;
    for (std::size_t i = 0; i < on.size() && i < 32; ++i) {
        if (on[i].handle == -1) continue;
        handles[n] = handleOf(on[i].handle);
        index[n++] = i;
    }
    // INFINITE is the largest DWORD: a limit is held below it.
    const DWORD ms =
        timeout ? static_cast<DWORD>(std::clamp<std::int64_t>(timeout->count(), 0, 0x7fffffff))
                : INFINITE;
    Woken out;
    if (n == 0) {
        if (ms != INFINITE) Sleep(ms);
        // With nothing to wait on and no limit nothing can end the sleep:
        // told as a failure rather than slept for ever.
        else
            out.error = "nothing to wait for";
        return out;
    }
    const DWORD r = WaitForMultipleObjects(n, handles, FALSE, ms);
    if (r == WAIT_TIMEOUT) return out;
    if (r == WAIT_FAILED) {
        out.error = windows::errorText(GetLastError());
        return out;
    }
    // The wait names the first handle set; the others are looked at too.
    for (DWORD k = 0; k < n; ++k)
        if (WaitForSingleObject(handles[k], 0) == WAIT_OBJECT_0) out.ready |= 1u << index[k];
    return out;
}

}  // namespace corvane::platform
