#pragma once
// The user's own: the account's SID, a security descriptor that lets the user
// alone in, and whether others may change an object.
#include <windows.h>

#include <memory>
#include <string>

namespace corvane::platform::windows {

// The user this process runs as, and a descriptor granting that user alone
// every right (inherited by what is made inside a folder), its ACL protected
// from the folder's above. Empty when the system would not say who the user is.
struct UserAlone {
    std::unique_ptr<unsigned char[]> user;  // the TOKEN_USER
    std::unique_ptr<unsigned char[]> acl;
    SECURITY_DESCRIPTOR descriptor{};
    SECURITY_ATTRIBUTES attributes{};
    PSID sid() const;
    explicit operator bool() const { return acl != nullptr; }
};
const UserAlone& userAlone();

// True when someone other than the user (the system and the administrators,
// who may do anything on Windows anyway, aside) may write to the object of
// handle, or it is not the user's; folder: it is a folder, whose rights to
// add and remove count as writing. A descriptor that cannot be read counts as
// writable by others.
bool othersMayWrite(HANDLE handle, bool folder);

}  // namespace corvane::platform::windows
