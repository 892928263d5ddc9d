#include "platform/windows/security.h"

#include <aclapi.h>

namespace corvane::platform::windows {

namespace {

UserAlone makeUserAlone() {
    UserAlone out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    auto user = std::make_unique<unsigned char[]>(size);
    const bool got = size && GetTokenInformation(token, TokenUser, user.get(), size, &size);
    CloseHandle(token);
    if (!got) return out;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid;
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    auto acl = std::make_unique<unsigned char[]>(aclSize);
    PACL a = reinterpret_cast<PACL>(acl.get());
    if (!InitializeAcl(a, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(a, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&out.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&out.descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&out.descriptor, TRUE, a, FALSE) ||
        !SetSecurityDescriptorControl(&out.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return out;
    out.attributes = {sizeof(SECURITY_ATTRIBUTES), &out.descriptor, FALSE};
    out.user = std::move(user);
    out.acl = std::move(acl);
    return out;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsWellKnownSid(sid, type) != FALSE;
}

}  // namespace

PSID UserAlone::sid() const {
    return user ? reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid : nullptr;
}

const UserAlone& userAlone() {
    static const UserAlone made = makeUserAlone();
    return made;
}

bool othersMayWrite(HANDLE handle, bool folder) {
    const UserAlone& me = userAlone();
    if (!me) return true;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return true;
    bool others = !owner || !EqualSid(owner, me.sid());
    // No DACL at all lets everyone do everything.
    if (!dacl) others = true;
    DWORD writing = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE |
                    GENERIC_WRITE | GENERIC_ALL;
    if (folder) writing |= FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
    for (DWORD i = 0; !others && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            others = true;
            break;
        }
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!(allowed->Mask & writing)) continue;
        if (EqualSid(sid, me.sid()) || isWellKnown(sid, WinLocalSystemSid) ||
            isWellKnown(sid, WinBuiltinAdministratorsSid) || isWellKnown(sid, WinCreatorOwnerSid))
            continue;
        others = true;
    }
    LocalFree(sd);
    return others;
}

}  // namespace corvane::platform::windows
