#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/descriptors.h"

namespace corvane::platform {

RegularFile readRegularFile(const std::string& path, std::size_t most) {
    using Result = RegularFile::Result;
    RegularFile out;
    const posix::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) return out;
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return out;
    if (!S_ISREG(st.st_mode)) return {Result::NotRegular, {}};
    if (static_cast<std::uint64_t>(st.st_size) > most) return {Result::TooLarge, {}};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {Result::Unreadable, {}};
        if (n == 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the bound all the same.
        if (out.text.size() > most) return {Result::TooLarge, {}};
    }
    out.result = Result::Read;
    return out;
}

}  // namespace corvane::platform
