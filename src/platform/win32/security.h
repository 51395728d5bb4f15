// Who this process runs as, and the security descriptors that keep the
// engine's objects to that user, SYSTEM and the Administrators.
#ifndef HALVO_PLATFORM_WIN32_SECURITY_H_
#define HALVO_PLATFORM_WIN32_SECURITY_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/windows_api.h"

#include <sddl.h>

namespace Halvo::Platform::Win32 {

// The user of the token `token` (opened for TOKEN_QUERY, and closed here),
// as its TOKEN_USER record; empty when it cannot be read.
inline std::vector<BYTE> TokenUserOf(HANDLE token) {
    const Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

// The user of this process's token, as its TOKEN_USER record; empty when
// it cannot be read.
inline std::vector<BYTE> ProcessUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    return TokenUserOf(token);
}

// The user this thread acts as: its impersonation token's, else the
// process's; as a TOKEN_USER record, empty when it cannot be read.
inline std::vector<BYTE> EffectiveUser() {
    HANDLE token = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return ProcessUser();
    return TokenUserOf(token);
}

inline PSID UserSid(const std::vector<BYTE>& user) {
    return user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
}

inline std::optional<std::wstring> SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    std::wstring out = text;
    ::LocalFree(text);
    return out;
}

// The mandatory integrity level of `token` (its SID's last relative
// identifier); nullopt when it cannot be read.
inline std::optional<DWORD> TokenIntegrity(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenIntegrityLevel, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count == 0) return std::nullopt;
    return *::GetSidSubAuthority(sid, count - 1);
}

// Whether `token` (a primary or impersonation token, or nullptr for this
// thread's) holds the Administrators group enabled.
inline std::optional<bool> TokenIsAdministrator(HANDLE token) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return std::nullopt;
    HANDLE checked = token;
    Handle duplicate;
    if (token != nullptr) {
        // CheckTokenMembership wants an impersonation token.
        HANDLE copy = nullptr;
        if (!::DuplicateToken(token, SecurityIdentification, &copy)) return std::nullopt;
        duplicate.Reset(copy);
        checked = copy;
    }
    BOOL member = FALSE;
    if (!::CheckTokenMembership(checked, sid, &member)) return std::nullopt;
    return member != FALSE;
}

// The SDDL of this process's user's SID, or nullopt.
// SDDL of an object owned by this process's user with a protected DACL
// granting `rights` (with `inherit` flags) to that user, SYSTEM and the
// Administrators only.
// `user` (a TOKEN_USER record) names another user than this process's
// (the one the thread acts as, say).
inline std::optional<std::wstring> PrivateSddl(const wchar_t* rights, const wchar_t* inherit = L"",
                                               const std::vector<BYTE>& user = ProcessUser()) {
    const auto sid = SidText(UserSid(user));
    if (!sid) return std::nullopt;
    std::wstring sddl = L"O:" + *sid + L"D:P";
    for (const std::wstring& who : {*sid, std::wstring(L"SY"), std::wstring(L"BA")})
        sddl += L"(A;" + std::wstring(inherit) + L";" + rights + L";;;" + who + L")";
    return sddl;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool RunsUnderWine() {
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// The user the engine's private folders are given to: empty when the
// process runs elevated (an administrator's token with the group enabled,
// or SYSTEM); the process's user's SID when it does not; nullopt when the
// token cannot be read. Under Wine, which keeps no owners (every file reads
// back as its one user's), always that user's.
inline std::optional<std::wstring> PrivateFolderUser() {
    if (!RunsUnderWine()) {
        const auto administrator = TokenIsAdministrator(nullptr);
        if (!administrator) return std::nullopt;
        if (*administrator) return std::wstring();
    }
    return SidText(UserSid(ProcessUser()));
}

// "DOMAIN\name" of `sid`, else its SID text, else empty.
inline std::wstring AccountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use{};
    if (sid != nullptr && ::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return domain[0] != L'\0' ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return SidText(sid).value_or(L"");
}

// A security descriptor made from SDDL, freed on destruction.
class SecurityDescriptor {
public:
    explicit SecurityDescriptor(const std::wstring& sddl) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                    nullptr))
            descriptor_ = nullptr;
    }
    ~SecurityDescriptor() {
        if (descriptor_ != nullptr) ::LocalFree(descriptor_);
    }
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
    PSECURITY_DESCRIPTOR Get() const { return descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// True for this process's user, SYSTEM and the Administrators.
inline bool IsTrustedOwner(PSID owner) {
    if (owner == nullptr) return false;
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        return true;
    const std::vector<BYTE> user = ProcessUser();
    return !user.empty() && ::EqualSid(owner, UserSid(user)) != 0;
}

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_SECURITY_H_
