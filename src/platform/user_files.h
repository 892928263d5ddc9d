#pragma once
// The user's own files: this program's folder among the user's settings, and
// files there that decide what the service lets in, so that nothing of them
// is read from a place that others may write in, and a write is never lost to
// another writer nor seen half done.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// This program's folder among the user's settings: $XDG_CONFIG_HOME/corvane
// when that is an absolute path, else $HOME/.config/corvane (the password
// database's home without HOME); "" when the user has no home.
std::string userConfigFolder();

// Makes folder, and the folders on the way to it, where missing; the one made
// last is the user's alone. "" when it is there, else why not.
std::string makeUserFolder(const std::string& folder);

struct FileText {
    std::optional<std::string> text;  // nullopt: the file (or its folder) does not exist
    std::string error;                // why it was not read; "" when it was
};

// Reads a file that only the user may have written: its folder is the user's
// and nobody else may write in it, and it is a regular file of the user's
// that only the user may write. A symbolic link is not followed. what names
// the file for the errors ("the origin store").
FileText readUserFile(const std::string& path, std::string_view what);

// Replaces the file with what change makes of its text (nullopt: there is
// none), under a lock that every writer through here takes (a file beside
// it), so that two writers never lose each other's change: read, changed and
// written whole to a new file of the user's alone beside it (never through a
// link), which then takes the file's place. Makes the folder when missing,
// and refuses one as readUserFile does. "" when done, else why not.
std::string replaceUserFile(
    const std::string& path, std::string_view what,
    const std::function<std::string(const std::optional<std::string>&)>& change);

}  // namespace corvane::platform
