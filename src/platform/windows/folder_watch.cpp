#include "platform/folder_watch.h"

#include <windows.h>

#include <filesystem>
#include <utility>

#include "platform/windows/errors.h"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {

// One folder's ReadDirectoryChangesW, in flight while the watch is armed.
struct Watch {
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    DWORD filter = 0;
    alignas(DWORD) unsigned char buf[8192];
    bool pending = false;

    bool open() const { return dir != INVALID_HANDLE_VALUE; }
    bool issue() {
        pending = ReadDirectoryChangesW(dir, buf, sizeof buf, FALSE, filter, nullptr, &ov, nullptr);
        return pending;
    }
    // The call in flight taken back and done with before its buffer goes.
    void close() {
        if (!open()) return;
        if (pending) {
            CancelIoEx(dir, &ov);
            DWORD n = 0;
            GetOverlappedResult(dir, &ov, &n, TRUE);
        }
        CloseHandle(dir);
        dir = INVALID_HANDLE_VALUE;
        pending = false;
    }
};

bool sameName(const wchar_t* a, std::size_t alen, const std::wstring& b) {
    return CompareStringOrdinal(a, static_cast<int>(alen), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

// Two watches on one event, as on Linux: the file's folder and the folder
// above it, which tells when the folder goes or comes back; while the folder
// is missing, the nearest folder on the way to it that exists, for the next
// one to be made (aboveName).
struct FolderWatch::State {
    fs::path file;
    HANDLE event = nullptr;  // manual-reset: set while a watch has news
    Watch folder, above;
    std::wstring aboveName;
    bool failedOnce = false;
    std::optional<WatchFailure> failure;

    void fail(const fs::path& where, DWORD err) {
        if (failedOnce) return;
        failedOnce = true;
        failure = WatchFailure{windows::narrow(where.wstring()), windows::errorText(err)};
    }
    void add(Watch& w, const fs::path& p, DWORD filter) {
        w.dir = CreateFileW(
            p.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (!w.open()) return fail(p, GetLastError());
        w.ov = OVERLAPPED{};
        w.ov.hEvent = event;
        w.filter = filter;
        if (!w.issue()) {
            fail(p, GetLastError());
            w.close();
        }
    }
    void arm();
};

// Called again whenever one of the two changes, so that the watch follows
// the folder however often it is removed and made again.
void FolderWatch::State::arm() {
    folder.close();
    above.close();
    aboveName.clear();
    constexpr DWORD kNames = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    const fs::path dir = file.parent_path();
    // A folder on the way may be made between the look and the watch: then
    // the watch missed it, and the look is made again.
    for (int tries = 0; tries < 16; ++tries) {
        fs::path at = dir;
        std::wstring next;
        std::error_code ec;
        while (!fs::is_directory(at, ec)) {
            if (!at.has_relative_path()) return;
            next = at.filename().wstring();
            at = at.parent_path();
        }
        if (at == dir) {
            add(folder, dir, kNames | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE);
            if (dir.has_relative_path()) {
                add(above, dir.parent_path(), FILE_NOTIFY_CHANGE_DIR_NAME);
                aboveName = dir.filename().wstring();
            }
            return;
        }
        add(above, at, FILE_NOTIFY_CHANGE_DIR_NAME);
        aboveName = next;
        if (!fs::is_directory(at / next, ec)) return;
        above.close();
    }
}

FolderWatch::FolderWatch(std::string file) : s_(std::make_unique<State>()) {
    s_->file = fs::path(windows::wide(file));
    s_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!s_->event) {
        s_->fail(s_->file.parent_path(), GetLastError());
        return;
    }
    s_->arm();
}

FolderWatch::~FolderWatch() {
    s_->folder.close();
    s_->above.close();
    if (s_->event) CloseHandle(s_->event);
}

Waitable FolderWatch::waitable() const {
    return {s_->event ? reinterpret_cast<std::intptr_t>(s_->event) : -1, 0};
}

std::optional<WatchFailure> FolderWatch::failure() {
    return std::exchange(s_->failure, std::nullopt);
}

bool FolderWatch::changed() {
    State& s = *s_;
    if (!s.event) return false;
    ResetEvent(s.event);
    bool reread = false, rearm = false;
    const std::wstring name = s.file.filename().wstring();
    for (Watch* w : {&s.folder, &s.above}) {
        if (!w->open() || !w->pending || !HasOverlappedIoCompleted(&w->ov)) continue;
        DWORD n = 0;
        w->pending = false;
        // A failed watch (its folder removed under it) or a full buffer
        // (news lost): the watch is made again and the file read again.
        if (!GetOverlappedResult(w->dir, &w->ov, &n, FALSE) || n == 0) {
            rearm = reread = true;
            continue;
        }
        const std::wstring& wanted = w == &s.folder ? name : s.aboveName;
        for (DWORD at = 0;;) {
            const auto* ev = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w->buf + at);
            if (sameName(ev->FileName, ev->FileNameLength / sizeof(wchar_t), wanted)) {
                reread = true;
                if (w == &s.above) rearm = true;
            }
            if (ev->NextEntryOffset == 0) break;
            at += ev->NextEntryOffset;
        }
        if (!rearm && !w->issue()) rearm = true;
    }
    // Armed again before the owner reads: a file written before the watch
    // was, in a folder made while none was watched, is seen all the same.
    if (rearm) {
        s.arm();
        reread = true;
    }
    // A watch that finished while the other was issued again reset the
    // event under it: set again, for the next sleep.
    for (Watch* w : {&s.folder, &s.above})
        if (w->open() && w->pending && HasOverlappedIoCompleted(&w->ov)) SetEvent(s.event);
    return reread;
}

}  // namespace corvane::platform
