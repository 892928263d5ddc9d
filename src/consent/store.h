#pragma once
// The origin store: the web origins this user allowed for good, one file per
// user ("origins" in the user's folder of this program's settings:
// $XDG_CONFIG_HOME/corvane/origins, else ~/.config/corvane/origins on Linux).
// A text file of one line an origin, written whole to a new file that then
// takes the old one's place, so that a reader never sees half of it:
//
//   # comments and blank lines are kept out of the entries
//   allowed https://cards.example.com 2025-06-01T10:00:00Z
//   revoked https://old.example.com 2025-06-02T08:30:00Z
//
// "allowed" admits the origin from that time on; "revoked" took it back at
// that time (and stays, so that a running service can tell a revocation from
// a line removed by hand: it closes the origin's connections and forgets a
// grant of its session). The origin is kept as admission compares it (lower
// case, without a default port). The last line of an origin counts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::consent {

enum class State { Allowed, Revoked };

struct Entry {
    State state = State::Allowed;
    std::string origin;
    int64_t since = 0;  // seconds since the epoch, UTC
    bool operator==(const Entry&) const = default;
};

struct Store {
    std::vector<Entry> entries;  // one an origin, in the file's order
    // Line numbers of lines that are neither an entry, a comment nor blank.
    std::vector<std::size_t> unreadLines;

    const Entry* find(std::string_view origin) const;
    // Sets origin's entry (a new one goes last).
    void set(State state, std::string_view origin, int64_t since);
    bool allows(std::string_view origin) const {
        const Entry* e = find(origin);
        return e && e->state == State::Allowed;
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Where each origin's entry is, so that reading and looking up take the
    // same time for each line however long the store.
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// The store's text, and back.
Store parseStore(std::string_view text);
std::string formatStore(const Store& store);

// "2025-06-01T10:00:00Z", and back (nullopt for anything else).
std::string formatTime(int64_t seconds);
std::optional<int64_t> parseTime(std::string_view text);

// The store's file for this user: "origins" in platform::userConfigFolder();
// "" when there is no such folder.
std::string defaultStorePath();

// Reads the file; a file that does not exist (nor its folder) is an empty
// store. The store decides which sites are let in, so nothing of it is read
// from a folder that is not the user's or that others may write in, nor from
// a file that is not a regular file of the user's that only the user may
// write (a symbolic link is not followed). On failure err holds why.
bool loadStore(const std::string& path, Store& out, std::string& err);

// Changes origin's entry under the store's lock (a file beside it), so that
// two writers never lose each other's lines: reads the file, sets the entry,
// writes a new file of the user's alone beside it (never through a link) and
// puts it in the file's place (platform::replaceUserFile). Makes the folder
// (the user's alone) when it is missing, and refuses one as loadStore does.
// The store as written goes to *after when given.
bool updateStore(const std::string& path, State state, std::string_view origin, int64_t now,
                 std::string& err, Store* after = nullptr);

}  // namespace corvane::consent
