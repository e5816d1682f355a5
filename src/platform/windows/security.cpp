// SIDs, tokens and access lists on Windows.

#include "platform/windows/security.h"

#include <cstdint>
#include <vector>

namespace tarn::platform {

Result<std::wstring> sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return err(lastError("ConvertSidToStringSid"));
    std::wstring out(text);
    ::LocalFree(text);
    return out;
}

Result<std::wstring> tokenSid(TOKEN_INFORMATION_CLASS cls) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return err(lastError("OpenProcessToken"));
    }
    HandleGuard tokenGuard(token);
    DWORD size = 0;
    if (!::GetTokenInformation(token, cls, nullptr, 0, &size) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return err(lastError("GetTokenInformation"));
    }
    std::vector<std::uint64_t> buf((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (buf.empty() ||
        !::GetTokenInformation(token, cls, buf.data(),
                               static_cast<DWORD>(buf.size() * sizeof buf[0]), &size)) {
        return err(lastError("GetTokenInformation"));
    }
    if (cls == TokenOwner) return sidText(reinterpret_cast<const TOKEN_OWNER*>(buf.data())->Owner);
    return sidText(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
}

// The SID of the user this process runs as. The token's user is taken rather than its default
// owner, which for an elevated administrator is the Administrators group.
Result<std::wstring> currentUserSid() {
    return tokenSid(TokenUser);
}

Result<void> makeSecurity(Security& out, const std::wstring& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &out.sd, nullptr)) {
        return err(lastError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
    }
    out.sa.nLength = sizeof(out.sa);
    out.sa.lpSecurityDescriptor = out.sd;
    out.sa.bInheritHandle = FALSE;
    return {};
}

Result<void> makePrivateSecurity(Security& out) {
    const std::wstring sid = TRY(currentUserSid());
    return makeSecurity(
        out, L"O:" + sid + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + sid + L")");
}

namespace {

// Rights that let a holder change what a file says, or what a folder holds: writing,
// appending, deleting (the entry or one inside), changing the access list or the owner.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;

// Whether `sid` (text form) is the Administrators group, the system, the system's installer
// service or the user this process runs as: those whose changes the file may carry.
bool trustedSid(const std::wstring& sid, const std::wstring& self) {
    static const wchar_t* const kTrusted[] = {
        L"S-1-5-32-544",  // BUILTIN\Administrators
        L"S-1-5-18",      // LocalSystem
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
    };
    for (const wchar_t* t : kTrusted) {
        if (sid == t) return true;
    }
    return !self.empty() && sid == self;
}

}  // namespace

Result<void> adminOnly(HANDLE h, const std::string& shown) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return err(winError("GetSecurityInfo", shown, rc));
    struct Freer {
        PSECURITY_DESCRIPTOR sd;
        ~Freer() { ::LocalFree(sd); }
    } freer{sd};
    const std::wstring self = currentUserSid().value_or(std::wstring());
    const std::wstring ownerSid = TRY(sidText(owner));
    if (!trustedSid(ownerSid, self)) {
        return err(shown + " pertence a " + narrow(ownerSid) +
                   ", não ao grupo Administradores nem ao sistema");
    }
    // No list at all lets everyone do everything.
    if (dacl == nullptr) return err(shown + " não tem lista de acesso; qualquer um pode alterá-lo");
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) return err(lastError("GetAce", shown));
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Entries that only pass on to what is created inside do not apply here; those that
        // deny take rights away.
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        const BYTE type = header->AceType;
        if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_ALLOWED_CALLBACK_ACE_TYPE &&
            type != ACCESS_ALLOWED_OBJECT_ACE_TYPE &&
            type != ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
            continue;
        }
        const ACCESS_MASK mask = static_cast<const ACCESS_ALLOWED_ACE*>(ace)->Mask;
        if ((mask & kChangeRights) == 0) continue;
        std::wstring who = L"?";
        if (type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            // Both kinds keep the SID at the same place.
            PSID sid = const_cast<DWORD*>(&static_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
            who = TRY(sidText(sid));
            // The owner's rights entry names whoever owns the entry, found trusted above;
            // the creator's entry matches no one once the entry exists.
            if (trustedSid(who, self) || who == L"S-1-3-4" || who == L"S-1-3-0") continue;
        }
        return err(shown + " pode ser alterado por " + narrow(who));
    }
    return {};
}

}  // namespace tarn::platform
