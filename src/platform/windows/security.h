#pragma once
// Who is who on Windows: SIDs, this process's token, the owner-only access list that stands for
// 0700, and the check that only administrators can change a file.

#include <string>

#include "base/error.h"
#include "platform/windows/support.h"

namespace tarn::platform {

// A SID in its text form ("S-1-5-21-…").
Result<std::wstring> sidText(PSID sid);

// The SID that this process's token holds as `cls`: TokenUser (the user) or TokenOwner (the
// default owner of what the process creates), in its text form.
Result<std::wstring> tokenSid(TOKEN_INFORMATION_CLASS cls);

// The SID of the user this process runs as. The token's user is taken rather than its default
// owner, which for an elevated administrator is the Administrators group.
Result<std::wstring> currentUserSid();

// A security descriptor and the attributes that carry it into a creation, so that a folder or
// file has it from the moment it exists.
struct Security {
    SECURITY_ATTRIBUTES sa{};
    PSECURITY_DESCRIPTOR sd = nullptr;

    Security() = default;
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    ~Security() {
        if (sd != nullptr) ::LocalFree(sd);
    }
};

// The descriptor that a security descriptor string (SDDL) describes.
Result<void> makeSecurity(Security& out, const std::wstring& sddl);

// A security descriptor that gives full control to the current user, the system and the
// administrators, and to no one else; protected, so the parent's entries are not inherited,
// and inherited in turn by everything created inside. This is what 0700 means here. The user
// is its owner as well, also when elevated, so that a later run can tell the folder is its own.
Result<void> makePrivateSecurity(Security& out);

// Whether only trusted accounts can change the file or folder open as `h`: its owner is one of
// them, and no entry of its access list lets anyone else change it. `shown` names it in the
// error.
Result<void> adminOnly(HANDLE h, const std::string& shown);

}  // namespace tarn::platform
