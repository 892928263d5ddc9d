#include "platform/user_files.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shlobj.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/windows/errors.h"
#include "platform/windows/security.h"

namespace corvane::platform {

namespace {

using windows::errorText;
using windows::narrow;
using windows::othersMayWrite;
using windows::userAlone;
using windows::wide;

// Closes a handle when it goes.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (ok()) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

std::string lastError(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, errorText(GetLastError()));
}

bool missing(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY;
}

// Shared so that the service never keeps another program (or the next
// writer's replacement) from changing the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file's folder, opened and checked, not through a link; an empty err
// when the folder does not exist.
HANDLE openFolder(const std::string& dir, std::string_view what, std::string& err) {
    HANDLE h = CreateFileW(wide(dir).c_str(), READ_CONTROL | FILE_LIST_DIRECTORY, kShareAll,
                           nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (!missing(GetLastError())) err = lastError("cannot open", dir);
        return h;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(h, &info);
    if (!read || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || othersMayWrite(h, true)) {
        err = read ? fmt::format(
                         "{} is not a folder of this user's alone: others may write in it, "
                         "so {} is neither read nor written there (let only this user "
                         "change it, or remove it)",
                         dir, what)
                   : lastError("cannot open", dir);
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

FileText readFile(const std::string& path) {
    Handle f{CreateFileW(wide(path).c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (!f.ok()) {
        if (missing(GetLastError())) return {};
        return {std::nullopt, lastError("cannot open", path)};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f.h, &info))
        return {std::nullopt, lastError("cannot read", path)};
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return {std::nullopt, fmt::format("{} is a symbolic link: not read", path)};
    if (GetFileType(f.h) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        othersMayWrite(f.h, false))
        return {std::nullopt,
                fmt::format("{} is not a regular file that only this user may write: not read "
                            "(let only this user change it, or remove it)",
                            path)};
    std::string text;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr))
            return {std::nullopt, lastError("cannot read", path)};
        if (n == 0) break;
        text.append(buf, n);
    }
    return {std::move(text), {}};
}

std::string folderOf(const std::string& path) {
    return narrow(std::filesystem::path(wide(path)).parent_path().wstring());
}

std::string nameOf(const std::string& path) {
    return narrow(std::filesystem::path(wide(path)).filename().wstring());
}

}  // namespace

// %APPDATA%\Corvane: the user's roaming settings, as the environment names
// them (so that a test can move them) or else the shell's known folder.
std::string userConfigFolder() {
    std::wstring base;
    if (const wchar_t* env = _wgetenv(L"APPDATA"); env && std::filesystem::path(env).is_absolute())
        base = env;
    else if (PWSTR known = nullptr; SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT,
                                                         nullptr, &known) == S_OK) {
        base = known;
        CoTaskMemFree(known);
    }
    if (base.empty()) return {};
    return narrow((std::filesystem::path(base) / L"Corvane").wstring());
}

std::string makeUserFolder(const std::string& folder) {
    // The folders on the way are made as the system makes them; the last one
    // has an ACL for the user alone. One that was there stays as it is
    // (readUserFile refuses it if others may write in it).
    const std::filesystem::path p(wide(folder));
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return {};
    if (p.has_parent_path() && p.parent_path() != p)
        std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return ec.message();
    const windows::UserAlone& me = userAlone();
    if (!CreateDirectoryW(p.c_str(),
                          me ? const_cast<SECURITY_ATTRIBUTES*>(&me.attributes) : nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS)
        return errorText(GetLastError());
    return {};
}

FileText readUserFile(const std::string& path, std::string_view what) {
    std::string err;
    Handle folder{openFolder(folderOf(path), what, err)};
    if (!folder.ok()) return {std::nullopt, std::move(err)};
    return readFile(path);
}

std::string replaceUserFile(
    const std::string& path, std::string_view what,
    const std::function<std::string(const std::optional<std::string>&)>& change) {
    const std::string dir = folderOf(path);
    const std::string name = nameOf(path);
    if (std::string why = makeUserFolder(dir); !why.empty())
        return fmt::format("cannot make {}: {}", dir, why);
    std::string err;
    Handle folder{openFolder(dir, what, err)};
    if (!folder.ok()) return err.empty() ? fmt::format("cannot open {}: it went away", dir) : err;
    const windows::UserAlone& me = userAlone();
    auto* attributes = me ? const_cast<SECURITY_ATTRIBUTES*>(&me.attributes) : nullptr;
    // The lock is a file of its own: the file itself is replaced by each
    // write, and a lock on the old one would not hold the next writer back.
    const std::string lockPath = dir + "\\." + name + ".lock";
    Handle lock{CreateFileW(wide(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                            attributes, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    OVERLAPPED whole{};
    if (!lock.ok() || !LockFileEx(lock.h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole))
        return lastError("cannot lock", lockPath);
    FileText now = readFile(path);
    if (!now.error.empty()) return now.error;
    const std::string text = change(now.text);
    const std::string tmp = fmt::format("{}\\.{}.{}.tmp", dir, name, GetCurrentProcessId());
    const std::wstring wtmp = wide(tmp);
    {
        // One left by a writer of this process id that died is ours to take
        // away (under the lock); whatever it is, it is replaced, not written
        // through.
        DeleteFileW(wtmp.c_str());
        Handle out{CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (!out.ok()) return lastError("cannot write", tmp);
        DWORD n = 0;
        if ((!text.empty() &&
             (!WriteFile(out.h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) ||
              n != text.size())) ||
            !FlushFileBuffers(out.h)) {
            err = lastError("cannot write", tmp);
            CloseHandle(out.h);
            out.h = INVALID_HANDLE_VALUE;
            DeleteFileW(wtmp.c_str());
            return err;
        }
    }
    // A rename onto the file, not ReplaceFileW: that one would give the new
    // file the old one's ACL and attributes, whoever set them, and wants an
    // old file to be there.
    if (!MoveFileExW(wtmp.c_str(), wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        err = lastError("cannot replace", path);
        DeleteFileW(wtmp.c_str());
        return err;
    }
    UnlockFileEx(lock.h, 0, MAXDWORD, MAXDWORD, &whole);
    return {};
}

}  // namespace corvane::platform
