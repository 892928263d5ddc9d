#pragma once
// Tells when a file may have changed: written whole (renamed onto, or closed
// after a write) or removed, or its folder, or one on the way to it, removed
// or made again. The watch follows the folder however often it goes and comes
// back; its owner reads the file again whenever it is told. The origin gate
// keeps one on the store.
#include <memory>
#include <optional>
#include <string>

#include "platform/wait.h"

namespace corvane::platform {

struct WatchFailure {
    std::string path;  // the folder that could not be watched
    std::string why;
};

class FolderWatch {
public:
    // Watches file's folder, or the nearest folder on the way to it that
    // exists, until that is made.
    explicit FolderWatch(std::string file);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Has something for changed() when something happened.
    Waitable waitable() const;
    // Takes what happened, without waiting: true when the file may have
    // changed. The watch is armed again before it answers, so that a file
    // written in a folder made meanwhile is seen when the owner reads it.
    bool changed();
    // The first failure to watch, once; nullopt afterwards and when there was
    // none. A watch that failed tells of no change.
    std::optional<WatchFailure> failure();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace corvane::platform
