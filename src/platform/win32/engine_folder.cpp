// The engine's folder under a protected DACL, and the owners of its files.
#include "platform/engine_folder.h"

#include "platform/access_rules.h"
#include "platform/text.h"
#include "platform/win32/security.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>

namespace Halvo::Platform {
namespace {

// The running user's SID text when the engine runs unelevated, empty when
// it runs as an administrator (or SYSTEM); nullopt when it cannot tell.
std::optional<std::wstring> UnelevatedUser() {
    const auto administrator = Win32::TokenIsAdministrator(nullptr);
    if (!administrator) return std::nullopt;
    if (*administrator) return std::wstring();
    return Win32::SidText(Win32::UserSid(Win32::ProcessUser()));
}

std::string Utf8(const std::wstring& text) {
    return Utf16UnitsToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

}  // namespace

std::error_code CreateEngineFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (ec) return ec;
    }
    const auto user = UnelevatedUser();
    if (!user) return Win32::LastError();
    const Win32::SecurityDescriptor security(EngineFolderDescriptor(*user));
    if (security.Get() == nullptr) return Win32::LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};
    if (::CreateDirectoryW(Win32::Win32Path(folder).c_str(), &attributes)) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return Win32::LastError();
    if (!std::filesystem::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory);

    // Found: given the DACL unless it has a protected one already. Setting it
    // by name passes the inherited entries on to what the folder holds.
    PSECURITY_DESCRIPTOR current = nullptr;
    PACL currentDacl = nullptr;
    if (::GetNamedSecurityInfoW(Win32::Win32Path(folder).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &currentDacl, nullptr, &current) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        const bool isProtected = ::GetSecurityDescriptorControl(current, &control, &revision) &&
                                 (control & SE_DACL_PROTECTED) != 0;
        ::LocalFree(current);
        if (isProtected) return {};
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(security.Get(), &present, &dacl, &defaulted)) return Win32::LastError();
    std::wstring name = Win32::Win32Path(folder);
    // A folder another user made, met by an unelevated engine, stays as it
    // is: not this engine's to change.
    (void)::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr);
    return {};
}

std::optional<std::string> ForeignOwner(const std::filesystem::path& file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(Win32::Win32Path(file).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;
    const auto ownerText = Win32::SidText(owner);
    const auto userText = Win32::SidText(Win32::UserSid(Win32::ProcessUser()));
    std::optional<std::string> out;
    if (ownerText && !IsTrustedFileOwner(*ownerText, userText.value_or(L""))) {
        wchar_t name[256];
        wchar_t domain[256];
        DWORD nameSize = 256, domainSize = 256;
        SID_NAME_USE use{};
        const std::wstring who = ::LookupAccountSidW(nullptr, owner, name, &nameSize, domain, &domainSize, &use)
                                     ? std::wstring(domain) + L"\\" + name
                                     : *ownerText;
        out = "it is owned by " + Utf8(who) + ", who is neither SYSTEM, an administrator nor the engine's user";
    }
    ::LocalFree(descriptor);
    return out;
}

}  // namespace Halvo::Platform
