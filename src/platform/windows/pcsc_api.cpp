#include "platform/pcsc_api.h"

#include <fmt/format.h>

namespace corvane::platform {

// Not yet on Windows: WinSCard has no setting that makes a call behind
// another handle's transaction come back at once.
void preparePcsc() {}

// The system's message for the code, which holds the SCard ones.
std::string pcscErrorText(long code) {
    char text[256];
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty())
        return fmt::format("Unknown error: 0x{:08X}", static_cast<unsigned long>(code));
    return out;
}

}  // namespace corvane::platform
