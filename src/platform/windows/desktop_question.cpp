#include "platform/desktop_question.h"

#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/windows/errors.h"

namespace corvane::platform {

namespace {

using windows::wide;

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// The common controls' task dialog: its version 6, which the program's
// manifest asks for, has it; Windows' older one does not.
TaskDialogIndirectFn taskDialog() {
    static const TaskDialogIndirectFn fn = [] {
        HMODULE m = LoadLibraryW(L"comctl32.dll");
        return m ? reinterpret_cast<TaskDialogIndirectFn>(
                       reinterpret_cast<void*>(GetProcAddress(m, "TaskDialogIndirect")))
                 : nullptr;
    }();
    return fn;
}

constexpr int kFirstButton = 100;

}  // namespace

// The questions open, each a task dialog on a thread of its own in this
// session (a dialog's window belongs to the thread that made it, and its
// loop runs until it ends). Their threads hold the connection's state, not
// the Desktop, which may go before them: each ends when its dialog does, and
// disconnect() ends the dialogs.
struct Desktop::Connection {
    struct Shown {
        HWND window = nullptr;  // once the dialog is up
        bool closing = false;   // close() asked before it was
    };
    struct Shared {
        std::mutex mu;
        std::map<std::uint64_t, Shown> shown;  // the questions not forgotten
        std::deque<DesktopEvent> events;
        HANDLE ready = nullptr;  // manual-reset: set while events wait
        ~Shared() {
            if (ready) CloseHandle(ready);
        }
        void tell(DesktopEvent e) {
            std::lock_guard lock(mu);
            if (!shown.count(e.question)) return;
            shown.erase(e.question);
            events.push_back(std::move(e));
            SetEvent(ready);
        }
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::uint64_t last = 0;

    ~Connection() {
        std::lock_guard lock(shared->mu);
        for (auto& [q, s] : shared->shown) {
            s.closing = true;
            if (s.window) PostMessageW(s.window, WM_CLOSE, 0, 0);
        }
        shared->shown.clear();
    }
};

namespace {

struct Dialog {
    std::shared_ptr<Desktop::Connection::Shared> shared;
    std::uint64_t question = 0;
    bool created = false;  // its window was made
};

HRESULT CALLBACK onDialog(HWND window, UINT note, WPARAM, LPARAM, LONG_PTR self) {
    if (note != TDN_CREATED) return S_OK;
    auto* d = reinterpret_cast<Dialog*>(self);
    d->created = true;
    // Above the user's windows: the service has none of its own to be in front of.
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(window);
    std::lock_guard lock(d->shared->mu);
    auto it = d->shared->shown.find(d->question);
    if (it == d->shared->shown.end() || it->second.closing)
        PostMessageW(window, WM_CLOSE, 0, 0);
    else
        it->second.window = window;
    return S_OK;
}

void showDialog(Dialog d, DesktopQuestion q) {
    const std::wstring title = wide(q.app), summary = wide(q.summary), body = wide(q.body);
    std::vector<std::wstring> labels;
    for (const auto& a : q.actions) labels.push_back(wide(a.second));
    std::vector<TASKDIALOG_BUTTON> buttons;
    for (std::size_t i = 0; i < labels.size(); ++i)
        buttons.push_back({kFirstButton + static_cast<int>(i), labels[i].c_str()});
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = summary.c_str();
    config.pszContent = body.c_str();
    config.cButtons = static_cast<UINT>(buttons.size());
    config.pButtons = buttons.data();
    // The last action (deny) is the default: Enter does not let a site in.
    config.nDefaultButton = kFirstButton + static_cast<int>(buttons.size()) - 1;
    config.pfCallback = onDialog;
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&d);
    int button = 0;
    const HRESULT r = taskDialog()(&config, &button, nullptr, nullptr);
    if (FAILED(r))
        d.shared->tell({d.question, DesktopEvent::Kind::Failed,
                        fmt::format("no dialog ({})", windows::errorText(static_cast<DWORD>(r)))});
    // Where there is no desktop to show it on, the dialog ends as it begins,
    // without a window (and Wine says it succeeded).
    else if (!d.created)
        d.shared->tell({d.question, DesktopEvent::Kind::Failed,
                        fmt::format("no desktop to show a dialog on ({})",
                                    windows::errorText(GetLastError()))});
    else if (button >= kFirstButton && button < kFirstButton + static_cast<int>(q.actions.size()))
        d.shared->tell({d.question, DesktopEvent::Kind::Answered,
                        q.actions[static_cast<std::size_t>(button - kFirstButton)].first});
    else
        d.shared->tell({d.question, DesktopEvent::Kind::Dismissed, {}});
}

}  // namespace

Desktop::Desktop(std::string address) : address_(std::move(address)) {}

Desktop::~Desktop() = default;

bool Desktop::connected() const {
    return c_ != nullptr;
}

void Desktop::disconnect() {
    c_.reset();
}

// address is not used: a dialog is shown on this process's own desktop.
Asked Desktop::ask(const DesktopQuestion& q) {
    if (!taskDialog()) return {0, "no dialog (the common controls' version 6 is missing)"};
    if (!c_) {
        auto c = std::make_unique<Connection>();
        c->shared->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!c->shared->ready)
            return {0, fmt::format("no event ({})", windows::errorText(GetLastError()))};
        c_ = std::move(c);
    }
    const std::uint64_t question = ++c_->last;
    {
        std::lock_guard lock(c_->shared->mu);
        c_->shared->shown.emplace(question, Connection::Shown{});
    }
    try {
        std::thread(showDialog, Dialog{c_->shared, question}, q).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(c_->shared->mu);
        c_->shared->shown.erase(question);
        return {0, fmt::format("no thread for the dialog ({})", e.what())};
    }
    return {question, {}};
}

void Desktop::close(std::uint64_t question) {
    if (!c_) return;
    std::lock_guard lock(c_->shared->mu);
    auto it = c_->shared->shown.find(question);
    if (it == c_->shared->shown.end()) return;
    it->second.closing = true;
    if (it->second.window) PostMessageW(it->second.window, WM_CLOSE, 0, 0);
}

void Desktop::forget(std::uint64_t question) {
    if (!c_) return;
    close(question);
    std::lock_guard lock(c_->shared->mu);
    c_->shared->shown.erase(question);
    std::erase_if(c_->shared->events,
                  [&](const DesktopEvent& e) { return e.question == question; });
}

std::string Desktop::process(std::vector<DesktopEvent>& events) {
    if (!c_) return {};
    std::lock_guard lock(c_->shared->mu);
    for (auto& e : c_->shared->events) events.push_back(std::move(e));
    c_->shared->events.clear();
    ResetEvent(c_->shared->ready);
    return {};
}

Waitable Desktop::waitable() const {
    if (!c_) return {};
    return {reinterpret_cast<std::intptr_t>(c_->shared->ready), 0};
}

// The question's time limit is its asker's: close() ends the dialog then.
std::optional<std::chrono::steady_clock::time_point> Desktop::due() const {
    return std::nullopt;
}

}  // namespace corvane::platform
