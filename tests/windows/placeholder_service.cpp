// Stands in for corvane.exe in the installer's test while the Windows build
// has none: says that it runs, with its arguments, on standard error, then
// waits in the message loop of a window of the service's class until a
// WM_CLOSE stops it, in order, with status 0. The window is a message-only
// one: Wine without a display makes no other.
#include <windows.h>

#include <cstdio>

namespace {

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

}  // namespace

int main(int argc, char** argv) {
    std::fprintf(stderr, "placeholder service running:");
    for (int i = 1; i < argc; ++i) std::fprintf(stderr, " %s", argv[i]);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    WNDCLASSW type{};
    type.lpfnWndProc = onMessage;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"CorvaneService";
    if (!RegisterClassW(&type) || !CreateWindowExW(0, type.lpszClassName, L"Corvane", 0, 0, 0, 0, 0,
                                                   HWND_MESSAGE, nullptr, type.hInstance, nullptr))
        return 2;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    std::fprintf(stderr, "placeholder service stopped\n");
    return 0;
}
