#include "platform/files.h"

#include <windows.h>

#include <cstdint>

#include "platform/windows/errors.h"

namespace corvane::platform {

// Opened without waiting: a folder opens (and is refused), a device or a
// pipe is refused by its type before anything is read.
RegularFile readRegularFile(const std::string& path, std::size_t most) {
    using Result = RegularFile::Result;
    RegularFile out;
    const std::wstring name = windows::wide(path);
    if (name.empty()) return out;
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{h};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK) return {Result::NotRegular, {}};
    if (!GetFileInformationByHandle(h, &info)) return out;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {Result::NotRegular, {}};
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > most) return {Result::TooLarge, {}};
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return {Result::Unreadable, {}};
        if (n == 0) break;
        out.text.append(buf, n);
        // A file that grows while it is read is held to the bound all the same.
        if (out.text.size() > most) return {Result::TooLarge, {}};
    }
    out.result = Result::Read;
    return out;
}

}  // namespace corvane::platform
