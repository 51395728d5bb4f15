// Windows half of the file attributes layer: the file system's own bits.
#include "platform/file_attributes.h"

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

std::optional<std::uint32_t> ReadFileAttributes(const std::filesystem::path& path,
                                                std::error_code& ec) {
    ec.clear();
    DWORD bits = ::GetFileAttributesW(path.c_str());
    if (bits == INVALID_FILE_ATTRIBUTES) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    if ((bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: the bits of what it leads to, as on other systems. Opening
        // with no access only reads the target's metadata.
        Win32::Handle target(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!target || !::GetFileInformationByHandle(target.Get(), &info)) {
            ec = Win32::LastError();
            return std::nullopt;
        }
        bits = info.dwFileAttributes;
    }
    if (bits == 0) return kFileAttributeNormal;
    return bits;
}

std::error_code WriteFileAttributes(const std::filesystem::path& path, std::uint32_t attributes) {
    // The directory bit belongs to the file's kind and cannot be set.
    attributes &= ~kFileAttributeDirectory;
    if (attributes == 0) attributes = kFileAttributeNormal;
    if (!::SetFileAttributesW(path.c_str(), attributes)) return Win32::LastError();
    return {};
}

}  // namespace Halvo::Platform
