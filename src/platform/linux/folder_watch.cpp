#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace corvane::platform {

namespace fs = std::filesystem;

// One inotify descriptor with two watches: the file's folder and the folder
// above it, which tells when the folder goes or comes back; while the folder
// is missing, the nearest folder on the way to it that exists, for the next
// one to be made (aboveName).
struct FolderWatch::State {
    fs::path file;
    int fd = -1;
    int folderWd = -1, aboveWd = -1;
    std::string aboveName;
    bool failedOnce = false;
    std::optional<WatchFailure> failure;

    void fail(const fs::path& where, int err) {
        if (failedOnce) return;
        failedOnce = true;
        failure = WatchFailure{where.string(), std::strerror(err)};
    }
    int add(const fs::path& p, uint32_t mask) {
        const int wd = ::inotify_add_watch(fd, p.c_str(), mask);
        if (wd < 0) fail(p, errno);
        return wd;
    }
    void arm();
};

// Called again whenever one of the two changes, so that the watch follows
// the folder however often it is removed and made again.
void FolderWatch::State::arm() {
    for (int wd : {folderWd, aboveWd})
        if (wd >= 0) ::inotify_rm_watch(fd, wd);
    folderWd = aboveWd = -1;
    aboveName.clear();
    constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    constexpr uint32_t kNames = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
    const fs::path folder = file.parent_path();
    // A folder on the way may be made between the look and the watch: then
    // the watch missed it, and the look is made again.
    for (int tries = 0; tries < 16; ++tries) {
        fs::path at = folder;
        std::string next;
        std::error_code ec;
        while (!fs::is_directory(at, ec)) {
            if (!at.has_relative_path()) return;
            next = at.filename().string();
            at = at.parent_path();
        }
        if (at == folder) {
            folderWd = add(folder, IN_CLOSE_WRITE | kNames | kSelf);
            if (folder.has_relative_path()) {
                aboveWd = add(folder.parent_path(), kNames | kSelf);
                aboveName = folder.filename().string();
            }
            return;
        }
        aboveWd = add(at, kNames | kSelf);
        aboveName = next;
        if (!fs::is_directory(at / next, ec)) return;
        if (aboveWd >= 0) ::inotify_rm_watch(fd, aboveWd);
        aboveWd = -1;
    }
}

FolderWatch::FolderWatch(std::string file) : s_(std::make_unique<State>()) {
    s_->file = std::move(file);
    s_->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (s_->fd < 0) {
        const int err = errno;
        s_->fail(s_->file.parent_path(), err);
        return;
    }
    s_->arm();
}

FolderWatch::~FolderWatch() {
    if (s_->fd >= 0) ::close(s_->fd);
}

Waitable FolderWatch::waitable() const {
    return {s_->fd, POLLIN};
}

std::optional<WatchFailure> FolderWatch::failure() {
    return std::exchange(s_->failure, std::nullopt);
}

bool FolderWatch::changed() {
    State& s = *s_;
    if (s.fd < 0) return false;
    alignas(inotify_event) char buf[4096];
    bool reread = false, rearm = false;
    const std::string name = s.file.filename().string();
    constexpr uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
    for (;;) {
        const ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char* at = buf; at < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) rearm = reread = true;
            if (ev->wd < 0) continue;
            const bool named = ev->len > 0;
            if (ev->wd == s.folderWd) {
                if (ev->mask & kGone)
                    rearm = reread = true;
                else if (named && name == ev->name)
                    reread = true;
            } else if (ev->wd == s.aboveWd) {
                if (ev->mask & kGone)
                    rearm = true;
                else if (named && s.aboveName == ev->name)
                    rearm = reread = true;
            }
        }
    }
    // Armed again before the owner reads: a file written before the watch
    // was, in a folder made while none was watched, is seen all the same.
    if (rearm) {
        s.arm();
        reread = true;
    }
    return reread;
}

}  // namespace corvane::platform
