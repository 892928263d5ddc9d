#include "consent/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

namespace corvane::consent {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The next blank-separated word of s, taken off its front.
std::string_view word(std::string_view& s) {
    s = trim(s);
    std::size_t end = 0;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end);
    return w;
}

std::string errnoText(std::string_view what, const std::string& path) {
    return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// Closes a descriptor when it goes.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool readAll(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

const Entry* Store::find(std::string_view origin) const {
    auto it = index_.find(origin);
    return it == index_.end() ? nullptr : &entries[it->second];
}

void Store::set(State state, std::string_view origin, int64_t since) {
    if (auto it = index_.find(origin); it != index_.end()) {
        Entry& e = entries[it->second];
        e.state = state;
        e.since = since;
        return;
    }
    index_.emplace(std::string(origin), entries.size());
    entries.push_back(Entry{state, std::string(origin), since});
}

std::string formatTime(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> parseTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, every field its digits.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    std::tm tm{};
    int year, mon;
    if (!num(0, 4, year) || !num(5, 2, mon) || !num(8, 2, tm.tm_mday) || !num(11, 2, tm.tm_hour) ||
        !num(14, 2, tm.tm_min) || !num(17, 2, tm.tm_sec))
        return std::nullopt;
    if (mon < 1 || mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    return static_cast<int64_t>(timegm(&tm));
}

Store parseStore(std::string_view text) {
    Store out;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const std::string_view state = word(line);
        const std::string_view origin = word(line);
        const std::string_view time = word(line);
        const auto since = parseTime(time);
        if ((state != "allowed" && state != "revoked") || origin.empty() || !since ||
            !trim(line).empty()) {
            out.unreadLines.push_back(number);
            continue;
        }
        out.set(state == "allowed" ? State::Allowed : State::Revoked, origin, *since);
    }
    return out;
}

std::string formatStore(const Store& store) {
    std::string out =
        "# The web origins allowed to use the smart-card readers through Corvane.\n"
        "# Written by `corvane origins allow|revoke ORIGIN`; one line an origin:\n"
        "#   allowed ORIGIN TIME   its pages are admitted, since TIME (UTC)\n"
        "#   revoked ORIGIN TIME   taken back at TIME; its pages are asked about again\n";
    for (const auto& e : store.entries)
        out += fmt::format("{} {} {}\n", e.state == State::Allowed ? "allowed" : "revoked",
                           e.origin, formatTime(e.since));
    return out;
}

std::string defaultStorePath() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/corvane/origins";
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
    return home + "/.config/corvane/origins";
}

namespace {

// Nobody but the user may have put or changed what is read from here.
bool othersMayWrite(const struct stat& st) {
    return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The store's folder, opened and checked; -1 with err on failure, and with
// err empty when the folder does not exist.
int openFolder(const std::string& dir, std::string& err) {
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
            "{} is not a folder of this user's alone: others may write in it, so the origin "
            "store is neither read nor written there (chmod go-w it, or remove it)",
            dir);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The store's file in its folder; a file that does not exist is an empty store.
bool readAt(int dirfd, const std::string& name, const std::string& path, Store& out,
            std::string& err) {
    Fd f{::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (f.fd < 0) {
        if (errno == ENOENT) {
            out = Store{};
            return true;
        }
        err = errno == ELOOP ? fmt::format("{} is a symbolic link: not read", path)
                             : errnoText("cannot open", path);
        return false;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        err = errnoText("cannot read", path);
        return false;
    }
    if (!S_ISREG(st.st_mode) || othersMayWrite(st)) {
        err = fmt::format(
            "{} is not a regular file that only this user may write: not read (chmod 600 it, or "
            "remove it)",
            path);
        return false;
    }
    std::string text;
    if (!readAll(f.fd, text)) {
        err = errnoText("cannot read", path);
        return false;
    }
    out = parseStore(text);
    return true;
}

}  // namespace

bool loadStore(const std::string& path, Store& out, std::string& err) {
    const std::filesystem::path file(path);
    const std::string dir = file.parent_path().string();
    Fd folder{openFolder(dir, err)};
    if (folder.fd < 0) {
        if (!err.empty()) return false;
        out = Store{};
        return true;
    }
    return readAt(folder.fd, file.filename().string(), path, out, err);
}

bool updateStore(const std::string& path, State state, std::string_view origin, int64_t now,
                 std::string& err, Store* after) {
    const std::filesystem::path file(path);
    const std::string dir = file.parent_path().string();
    const std::string name = file.filename().string();
    std::error_code ec;
    // A folder of ours is the user's alone; one that was there stays as it
    // is, if nobody else may write in it.
    if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
    if (ec) {
        err = fmt::format("cannot make {}: {}", dir, ec.message());
        return false;
    }
    Fd folder{openFolder(dir, err)};
    if (folder.fd < 0) {
        if (err.empty()) err = fmt::format("cannot open {}: it went away", dir);
        return false;
    }
    // The lock is a file of its own: the store itself is replaced by each
    // write, and a lock on the old one would not hold the next writer back.
    const std::string lockPath = dir + "/.origins.lock";
    Fd lock{::openat(folder.fd, ".origins.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) {
        err = errnoText("cannot lock", lockPath);
        return false;
    }
    Store store;
    if (!readAt(folder.fd, name, path, store, err)) return false;
    store.set(state, origin, now);
    const std::string tmpName = fmt::format(".origins.{}.tmp", ::getpid());
    const std::string tmp = dir + "/" + tmpName;
    {
        // One left by a writer of this process id that died is ours to take
        // away (under the lock); whatever it is, it is replaced, not written
        // through.
        ::unlinkat(folder.fd, tmpName.c_str(), 0);
        Fd out{::openat(folder.fd, tmpName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (out.fd < 0) {
            err = errnoText("cannot write", tmp);
            return false;
        }
        if (!writeAll(out.fd, formatStore(store)) || ::fsync(out.fd) != 0) {
            err = errnoText("cannot write", tmp);
            ::unlinkat(folder.fd, tmpName.c_str(), 0);
            return false;
        }
    }
    if (::renameat(folder.fd, tmpName.c_str(), folder.fd, name.c_str()) != 0) {
        err = errnoText("cannot replace", path);
        ::unlinkat(folder.fd, tmpName.c_str(), 0);
        return false;
    }
    if (after) *after = std::move(store);
    return true;
}

}  // namespace corvane::consent
