// Windows half of the file attributes layer: the file system's own bits.
#include "platform/file_attributes.h"

#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

std::optional<std::uint32_t> ReadFileAttributes(const std::filesystem::path& path,
                                                std::error_code& ec) {
    ec.clear();
    DWORD bits = ::GetFileAttributesW(Win32::Win32Path(path).c_str());
    if (bits == INVALID_FILE_ATTRIBUTES) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    if ((bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: the bits of what it leads to, as on other systems. Opening
        // with no access only reads the target's metadata.
        Win32::Handle target(::CreateFileW(Win32::Win32Path(path).c_str(), FILE_READ_ATTRIBUTES,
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
    if (!::SetFileAttributesW(Win32::Win32Path(path).c_str(), attributes)) return Win32::LastError();
    return {};
}

std::optional<bool> IsLink(const std::filesystem::directory_entry& entry, std::error_code& ec) {
    // The C++ library here does not see reparse points, so the listing's
    // own record is read: its attributes, and the reparse tag beside them.
    ec.clear();
    WIN32_FIND_DATAW found{};
    const HANDLE find = ::FindFirstFileW(Win32::Win32Path(entry.path()).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    ::FindClose(find);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    // Placeholders of cloud or deduplicated files are reparse points too, and
    // hold their content in place; only those that name another path are
    // links. A tag of 0 (as Wine gives for a POSIX link) tells nothing.
    const DWORD tag = found.dwReserved0;
    return tag == 0 || IsReparseTagNameSurrogate(tag);
}

std::optional<PathStatus> ReadPathStatus(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    const std::wstring name = Win32::Win32Path(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    DWORD bits = data.dwFileAttributes;
    std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if ((bits & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link: what it leads to, as on other systems (no access asked
        // for, so a file another process holds shut is still told).
        Win32::Handle target(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (!target || !::GetFileInformationByHandle(target.Get(), &info)) {
            ec = Win32::LastError();
            return std::nullopt;
        }
        bits = info.dwFileAttributes;
        size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    }
    PathStatus status;
    if ((bits & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status.kind = PathStatus::Kind::kFolder;
    } else if ((bits & FILE_ATTRIBUTE_DEVICE) == 0) {
        status.kind = PathStatus::Kind::kRegularFile;
        status.size = size;
    }
    return status;
}

}  // namespace Halvo::Platform
