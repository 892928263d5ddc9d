// The words the service shows for a PC/SC code on Windows: the system's
// message for the code WinSCard would have given, else the code's name.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/pcsc_api.h"

namespace {

// The system's message for code, without its line end; empty without one.
std::string systemMessage(DWORD code) {
    char text[256];
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(PcscTexts, TheSystemsWordsForWindowsCodeElseTheCodesName) {
    struct Case {
        long service;
        DWORD windows;
        const char* name;
    } cases[] = {
        {static_cast<long>(0x8010001D), 0x8010001D, "SCARD_E_NO_SERVICE"},
        {static_cast<long>(0x80100069), 0x80100069, "SCARD_W_REMOVED_CARD"},
        // The service's unsupported feature is Windows' 0x80100022.
        {static_cast<long>(0x8010001F), 0x80100022, "SCARD_E_UNSUPPORTED_FEATURE"},
    };
    for (const Case& c : cases) {
        const std::string system = systemMessage(c.windows);
        EXPECT_EQ(corvane::platform::pcscErrorText(c.service), system.empty() ? c.name : system)
            << std::hex << c.service;
    }
    EXPECT_EQ(corvane::platform::pcscErrorText(0x12345678), "Unknown error 0x12345678");
}

}  // namespace
