// A folder with a protected DACL: the engine's user, SYSTEM and the
// Administrators group only.
#include "platform/private_folder.h"

#include <string>

#include "platform/win32/windows_api.h"

#include <aclapi.h>
#include <sddl.h>

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

// The SID of the user this process runs as, in SDDL text.
std::error_code CurrentUserSid(std::wstring& sid) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastError();
    Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return LastError();
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return LastError();
    sid = text;
    ::LocalFree(text);
    return {};
}

}  // namespace

std::error_code MakePrivateFolder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return ec;
    }
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return LastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);

    std::wstring user;
    if (const auto sidError = CurrentUserSid(user)) return sidError;
    // The folder must be the engine's user's own (or, as files made by an
    // elevated administrator are, the Administrators group's).
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    const DWORD read = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                               nullptr, nullptr, nullptr, &current);
    if (read != ERROR_SUCCESS) return Win32::ErrorCode(read);
    LPWSTR ownerText = nullptr;
    const bool converted = ::ConvertSidToStringSidW(owner, &ownerText) != 0;
    const std::wstring ownerSid = converted ? ownerText : L"";
    if (converted) ::LocalFree(ownerText);
    ::LocalFree(current);
    if (!converted) return LastError();
    if (ownerSid != user && ownerSid != L"S-1-5-32-544") return std::make_error_code(std::errc::permission_denied);
    // P: not inherited from the parent; OICI: the items inside get the same.
    const std::wstring sddl =
        L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return LastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    DWORD result = ERROR_SUCCESS;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) result = ::GetLastError();
    if (result == ERROR_SUCCESS)
        result = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, dacl, nullptr);
    ::LocalFree(descriptor);
    return Win32::ErrorCode(result);
}

}  // namespace Halvo::Platform
