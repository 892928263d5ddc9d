// corvane-start.exe, what the MSI's Run entry and Start-menu entry start: a
// program without a window that runs corvane.exe (beside it) without a
// console window, its log in %LOCALAPPDATA%\Corvane\corvane.log, once per
// user session: a second start while the first runs does nothing. Ends
// with the service, with its exit status (3 for one it had to end). Its other use is the
// uninstall's:
//   corvane-start.exe /uninstall [/remove-user-data]
// stops the service it runs (in order, by a WM_CLOSE to the service's hidden
// window; ended where that does not stop it), removes %LOCALAPPDATA%\Corvane
// (the log) and, when asked, the user's origin store, %APPDATA%\Corvane.
#include <shlobj.h>
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr wchar_t kRunning[] = L"Local\\Corvane.Service";
constexpr wchar_t kStop[] = L"Local\\Corvane.Stop";
// The status of a service that had to be ended.
constexpr UINT kEnded = 3;

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::filesystem::path out;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = path;
    CoTaskMemFree(path);
    return out;
}

std::filesystem::path here() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// With retries for a while: the service's files may be open a little past
// its end.
void removeFolder(const std::filesystem::path& base) {
    if (base.empty()) return;
    std::error_code failed;
    for (int i = 0; i < 50; ++i, Sleep(100)) {
        std::filesystem::remove_all(base / L"Corvane", failed);
        if (!failed) return;
    }
}

int uninstall(bool userData) {
    // The service that a start of this program runs, stopped by it (the
    // store's writes are whole-file replacements: even an ended service
    // leaves nothing half written).
    if (HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, kStop)) {
        SetEvent(stop);
        CloseHandle(stop);
        if (HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, kRunning)) {
            const DWORD waited = WaitForSingleObject(running, 10000);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ReleaseMutex(running);
            CloseHandle(running);
        }
    }
    removeFolder(knownFolder(FOLDERID_LocalAppData));
    if (userData) removeFolder(knownFolder(FOLDERID_RoamingAppData));
    return 0;
}

// The window by which the service takes a stop in order: its class's, of
// the process.
constexpr wchar_t kServiceWindowClass[] = L"CorvaneService";

struct ProcessWindow {
    DWORD process;
    bool closed = false;
};

BOOL CALLBACK closeServiceWindow(HWND window, LPARAM param) {
    auto* p = reinterpret_cast<ProcessWindow*>(param);
    DWORD owner = 0;
    wchar_t name[64];
    GetWindowThreadProcessId(window, &owner);
    if (owner == p->process && GetClassNameW(window, name, 64) &&
        std::wcscmp(name, kServiceWindowClass) == 0)
        p->closed = PostMessageW(window, WM_CLOSE, 0, 0) || p->closed;
    return TRUE;
}

// What follows the program's own name on its command line, for the service.
std::wstring arguments() {
    const wchar_t* p = GetCommandLineW();
    bool quoted = false;
    for (; *p && (quoted || (*p != L' ' && *p != L'\t')); ++p)
        if (*p == L'"') quoted = !quoted;
    while (*p == L' ' || *p == L'\t') ++p;
    return p;
}

int start() {
    HANDLE running = CreateMutexW(nullptr, TRUE, kRunning);
    if (!running) return 1;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, kStop);

    const std::filesystem::path logs = knownFolder(FOLDERID_LocalAppData) / L"Corvane";
    std::error_code ignored;
    std::filesystem::create_directories(logs, ignored);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE log = CreateFileW((logs / L"corvane.log").c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);

    const std::wstring exe = (here() / L"corvane.exe").wstring();
    std::wstring line = L"\"" + exe + L"\"";
    if (const std::wstring args = arguments(); !args.empty()) line += L" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (log != INVALID_HANDLE_VALUE) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = log;
        si.hStdError = log;
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return 1;
    CloseHandle(pi.hThread);
    if (log != INVALID_HANDLE_VALUE) CloseHandle(log);

    HANDLE both[] = {pi.hProcess, stop};
    if (WaitForMultipleObjects(stop ? 2 : 1, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // In order through its hidden window; ended if it has none, or has
        // not stopped in 10 s.
        ProcessWindow service{pi.dwProcessId};
        EnumWindows(closeServiceWindow, reinterpret_cast<LPARAM>(&service));
        // A message-only window too, which EnumWindows does not list.
        for (HWND w = nullptr;
             (w = FindWindowExW(HWND_MESSAGE, w, kServiceWindowClass, nullptr)) != nullptr;)
            closeServiceWindow(w, reinterpret_cast<LPARAM>(&service));
        if (!service.closed || WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, kEnded);
            WaitForSingleObject(pi.hProcess, 10000);
        }
    }
    DWORD status = 1;
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    ReleaseMutex(running);
    return static_cast<int>(status);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool remove = false, userData = false;
    for (int i = 1; argv && i < argc; ++i) {
        if (std::wcscmp(argv[i], L"/uninstall") == 0) remove = true;
        if (std::wcscmp(argv[i], L"/remove-user-data") == 0) userData = true;
    }
    LocalFree(argv);
    return remove ? uninstall(userData) : start();
}
