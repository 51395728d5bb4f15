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

// The user of this process's token, as its TOKEN_USER record; empty when
// it cannot be read.
inline std::vector<BYTE> ProcessUser() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    const Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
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

// SDDL of an object owned by this process's user with a protected DACL
// granting `rights` (with `inherit` flags) to that user, SYSTEM and the
// Administrators only.
inline std::optional<std::wstring> PrivateSddl(const wchar_t* rights, const wchar_t* inherit = L"") {
    const auto user = SidText(UserSid(ProcessUser()));
    if (!user) return std::nullopt;
    std::wstring sddl = L"O:" + *user + L"D:P";
    for (const std::wstring& who : {*user, std::wstring(L"SY"), std::wstring(L"BA")})
        sddl += L"(A;" + std::wstring(inherit) + L";" + rights + L";;;" + who + L")";
    return sddl;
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
