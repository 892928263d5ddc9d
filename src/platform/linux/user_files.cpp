#include "platform/user_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "platform/linux/descriptors.h"

namespace corvane::platform {

namespace {

using posix::Fd;
using posix::readAll;
using posix::writeAll;

std::string errnoText(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Nobody but the user may have put or changed what is read from here.
bool othersMayWrite(const struct stat& st) {
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The file's folder, opened and checked; -1 with err on failure, and with
// err empty when the folder does not exist.
int openFolder(const std::string& dir, std::string_view what, std::string& err) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) err = errnoText("cannot open", dir);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        err = errnoText("cannot open", dir);
        ::close(fd);
        return -1;
    }
    if (othersMayWrite(st)) {
        err = fmt::format(
            "{} is not a folder of this user's alone: others may write in it, so {} is neither "
            "read nor written there (chmod go-w it, or remove it)",
            dir, what);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file in its folder; nullopt text for one that does not exist.
FileText readAt(int dirfd, const std::string& name, const std::string& path) {
    Fd f{::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (f.fd < 0) {
        if (errno == ENOENT) return {};
        return {std::nullopt, errno == ELOOP ? fmt::format("{} is a symbolic link: not read", path)
                                             : errnoText("cannot open", path)};
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return {std::nullopt, errnoText("cannot read", path)};
    if (!S_ISREG(st.st_mode) || othersMayWrite(st))
        return {std::nullopt,
                fmt::format("{} is not a regular file that only this user may write: not read "
                            "(chmod 600 it, or remove it)",
                            path)};
    std::string text;
    if (!readAll(f.fd, text)) return {std::nullopt, errnoText("cannot read", path)};
    return {std::move(text), {}};
}

}  // namespace

std::string userConfigFolder() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/corvane";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else {
        passwd pw{};
        passwd* found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.config/corvane";
}

std::string makeUserFolder(const std::string& folder) {
    // A folder made here is the user's alone; one that was there stays as it
    // is (readUserFile refuses it if others may write in it).
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
    return ec ? ec.message() : std::string();
}

FileText readUserFile(const std::string& path, std::string_view what) {
    const std::filesystem::path file(path);
    std::string err;
    Fd folder{openFolder(file.parent_path().string(), what, err)};
    if (folder.fd < 0) return {std::nullopt, std::move(err)};
    return readAt(folder.fd, file.filename().string(), path);
}

std::string replaceUserFile(
    const std::string& path, std::string_view what,
    const std::function<std::string(const std::optional<std::string>&)>& change) {
    const std::filesystem::path file(path);
    const std::string dir = file.parent_path().string();
    const std::string name = file.filename().string();
    if (std::string why = makeUserFolder(dir); !why.empty())
        return fmt::format("cannot make {}: {}", dir, why);
    std::string err;
    Fd folder{openFolder(dir, what, err)};
    if (folder.fd < 0) return err.empty() ? fmt::format("cannot open {}: it went away", dir) : err;
    // The lock is a file of its own: the file itself is replaced by each
    // write, and a lock on the old one would not hold the next writer back.
    const std::string lockName = "." + name + ".lock";
    const std::string lockPath = dir + "/" + lockName;
    Fd lock{::openat(folder.fd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return errnoText("cannot lock", lockPath);
    FileText now = readAt(folder.fd, name, path);
    if (!now.error.empty()) return now.error;
    const std::string text = change(now.text);
    const std::string tmpName = fmt::format(".{}.{}.tmp", name, ::getpid());
    const std::string tmp = dir + "/" + tmpName;
    {
        // One left by a writer of this process id that died is ours to take
        // away (under the lock); whatever it is, it is replaced, not written
        // through.
        ::unlinkat(folder.fd, tmpName.c_str(), 0);
        Fd out{::openat(folder.fd, tmpName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0) return errnoText("cannot write", tmp);
        if (!writeAll(out.fd, text) || ::fsync(out.fd) != 0) {
            err = errnoText("cannot write", tmp);
            ::unlinkat(folder.fd, tmpName.c_str(), 0);
            return err;
        }
    }
    if (::renameat(folder.fd, tmpName.c_str(), folder.fd, name.c_str()) != 0) {
        err = errnoText("cannot replace", path);
        ::unlinkat(folder.fd, tmpName.c_str(), 0);
        return err;
    }
    return {};
}

}  // namespace corvane::platform
