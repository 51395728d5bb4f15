// Private folders: owned by the engine's user, with a protected DACL that
// grants that user, SYSTEM and the Administrators full access, inherited by
// what the folder holds.
#include "platform/private_folder.h"

#include "platform/win32/security.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>

namespace Halvo::Platform {

std::error_code MakePrivateFolder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return ec;
    }
    const auto sddl = Win32::PrivateSddl(L"FA", L"OICI");
    if (!sddl) return Win32::LastError();
    const Win32::SecurityDescriptor security(*sddl);
    if (security.Get() == nullptr) return Win32::LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};
    if (::CreateDirectoryW(Win32::Win32Path(path).c_str(), &attributes)) return {};
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return Win32::LastError();

    // It exists: a folder of its own (no link), owned by a user trusted with
    // it, which is then given the private DACL.
    Win32::Handle folder(::CreateFileW(Win32::Win32Path(path).c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
    if (!folder) return Win32::LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.Get(), &info)) return Win32::LastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::make_error_code(std::errc::not_a_directory);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR current = nullptr;
    DWORD rc = ::GetSecurityInfo(folder.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                 nullptr, nullptr, &current);
    if (rc != ERROR_SUCCESS) return Win32::ErrorCode(rc);
    const bool trusted = Win32::IsTrustedOwner(owner);
    ::LocalFree(current);
    if (!trusted) return std::make_error_code(std::errc::permission_denied);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(security.Get(), &present, &dacl, &defaulted)) return Win32::LastError();
    rc = ::SetSecurityInfo(folder.Get(), SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                           nullptr);
    return Win32::ErrorCode(rc);
}

}  // namespace Halvo::Platform
