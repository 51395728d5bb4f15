// The folder walk's system calls. Every folder is held open while it is
// listed (GetFileInformationByHandleEx, the documented form of
// NtQueryDirectoryFile), and each entry is opened relative to its folder's
// handle (NtCreateFile with a root directory, the system's openat) without
// following a reparse point. Only the walk's first folder is opened by path,
// so no path the walk builds is ever longer than one name; entries are
// deleted through a handle to the very file that was listed.
#include "platform/folder_walk_system.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/windows_api.h"

#include <winternl.h>

namespace Halvo::Platform {
namespace WalkSystem {

namespace {
constexpr size_t kListingBytes = 64 * 1024;
}  // namespace

struct Folder {
    Win32::Handle dir;
    std::vector<BYTE> listing = std::vector<BYTE>(kListingBytes);
    size_t at = 0;        // offset of the next entry in `listing`
    bool filled = false;  // `listing` holds entries from `at` on
};

void FolderCloser::operator()(Folder* folder) const { delete folder; }

namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

std::error_code StatusError(NTSTATUS status) { return Win32::ErrorCode(::RtlNtStatusToDosError(status)); }

// Opens `name` inside the open folder `parent`; the last component is not
// followed when it is a reparse point unless `follow`.
Handle OpenRelative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options, bool follow,
                    std::error_code& ec) {
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const ULONG all = options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                      (follow ? 0 : FILE_OPEN_REPARSE_POINT);
    const NTSTATUS status =
        ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN, all, nullptr, 0);
    if (status < 0) {
        ec = StatusError(status);
        return Handle();
    }
    ec.clear();
    return Handle(h);
}

std::uint64_t FileIndex(const BY_HANDLE_FILE_INFORMATION& info) {
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// FILETIME ticks (100 ns since 1601) as the C++ library's file time; times
// before 1970 read as 1970, which is older than any change the walk looks for.
std::filesystem::file_time_type FileTime(std::int64_t ticks) {
    constexpr std::int64_t kUnixEpoch = 116444736000000000;  // 1970-01-01 in ticks
    constexpr std::int64_t kLatest = kUnixEpoch + (std::int64_t{1} << 62) / 100;
    ticks = std::clamp(ticks, kUnixEpoch, kLatest);
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const std::chrono::system_clock::time_point sys{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks - kUnixEpoch))};
    return std::chrono::file_clock::from_sys(sys);
}

std::int64_t Ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

Type TypeOf(DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Type::kLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Type::kFolder;
    return Type::kFile;
}

FolderPtr Wrap(Handle dir) {
    FolderPtr folder(new Folder);
    folder->dir = std::move(dir);
    return folder;
}

// Where the open file or folder `h` really is, as a drive or UNC path;
// `opened` is the path it was reached by.
std::filesystem::path FinalPath(HANDLE h, const std::filesystem::path& opened) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) break;
        if (n < buffer.size()) {
            buffer.resize(n);
            if (buffer.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + buffer.substr(8);
            if (buffer.starts_with(L"\\\\?\\")) return buffer.substr(4);
            return buffer;
        }
        buffer.resize(n + 1);
    }
    std::error_code ec;
    return std::filesystem::absolute(opened, ec).lexically_normal();
}

// Marks the file behind `h` for deletion; it goes when the handle closes.
std::error_code DeleteByHandle(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!Win32::Calls::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return LastError();
    return {};
}

}  // namespace

FolderPtr OpenFolder(const std::filesystem::path& native, std::error_code& ec) {
    Handle dir(Win32::Calls::Create(Win32::Win32Path(native).c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) {
        ec = LastError();
        return {};
    }
    // Reparse points were followed: what was reached must be a folder.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.Get(), &info)) {
        ec = LastError();
        return {};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return {};
    }
    ec.clear();
    return Wrap(std::move(dir));
}

std::filesystem::path DriveRoot(std::u16string_view /*location*/, const std::filesystem::path& native) {
    return native.has_root_path() ? native.root_path() : std::filesystem::path(L".");
}

std::optional<RawEntry> NextRawEntry(Folder& folder, std::error_code& ec) {
    ec.clear();
    if (!folder.filled) {
        if (!Win32::Calls::GetFileInformationByHandleEx(folder.dir.Get(), FileIdBothDirectoryInfo, folder.listing.data(),
                                            static_cast<DWORD>(folder.listing.size()))) {
            if (::GetLastError() != ERROR_NO_MORE_FILES) ec = LastError();
            return std::nullopt;
        }
        folder.filled = true;
        folder.at = 0;
    }
    const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(folder.listing.data() + folder.at);
    if (entry->NextEntryOffset == 0)
        folder.filled = false;
    else
        folder.at += entry->NextEntryOffset;

    RawEntry raw;
    raw.name.assign(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
    const DWORD attributes = entry->FileAttributes;
    Status status;
    status.type = TypeOf(attributes);
    status.size = entry->EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(entry->EndOfFile.QuadPart) : 0;
    status.lastWrite = FileTime(entry->LastWriteTime.QuadPart);
    status.fileId = static_cast<std::uint64_t>(entry->FileId.QuadPart);
    if (status.type == Type::kLink) {
        // For a reparse point the listing carries its tag where the extended
        // attributes' size would be; only a symbolic link to a non-folder
        // may lead to a file. A link's own size, never its target's.
        status.mayLeadToFile = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && entry->EaSize == IO_REPARSE_TAG_SYMLINK;
        status.size = 0;
    }
    raw.type = status.type;
    raw.status = status;
    return raw;
}

std::error_code StatNoFollow(Folder& folder, const Name& name, Status& status) {
    std::error_code ec;
    Handle h = OpenRelative(folder.dir.Get(), name, FILE_READ_ATTRIBUTES, 0, false, ec);
    if (!h) return ec;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.Get(), &info)) return LastError();
    status.type = TypeOf(info.dwFileAttributes);
    status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    status.lastWrite = FileTime(Ticks(info.ftLastWriteTime));
    status.fileId = FileIndex(info);
    if (status.type == Type::kLink) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const bool known = Win32::Calls::GetFileInformationByHandleEx(h.Get(), FileAttributeTagInfo, &tag, sizeof tag);
        status.mayLeadToFile = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                               (!known || tag.ReparseTag == IO_REPARSE_TAG_SYMLINK);
        status.size = 0;
    }
    return {};
}

std::optional<bool> LinkLeadsToFile(Folder& folder, const Name& name, std::error_code& ec) {
    // The target is opened for its attributes only, never its data.
    Handle target = OpenRelative(folder.dir.Get(), name, FILE_READ_ATTRIBUTES, 0, true, ec);
    if (!target) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(target.Get(), &info)) {
        ec = LastError();
        return std::nullopt;
    }
    ec.clear();
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(target.Get()) == FILE_TYPE_DISK;
}

FolderPtr OpenChild(Folder& folder, const Name& name, const Status& listed, std::error_code& ec) {
    Handle dir = OpenRelative(folder.dir.Get(), name, kFolderAccess, FILE_DIRECTORY_FILE, false, ec);
    if (!dir) return {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.Get(), &info)) {
        ec = LastError();
        return {};
    }
    // Replaced since it was listed (by another folder, a link or a file).
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (listed.fileId != 0 && FileIndex(info) != listed.fileId)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    ec.clear();
    return Wrap(std::move(dir));
}

std::error_code VolumeOf(Folder& folder, Volume& volume) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(folder.dir.Get(), &info)) return LastError();
    volume.device = info.dwVolumeSerialNumber;
    volume.mount = 0;
    return {};
}

std::filesystem::path RealPathOf(Folder& folder, const std::filesystem::path& opened) {
    return FinalPath(folder.dir.Get(), opened);
}

std::error_code RemoveChild(Folder& folder, const Name& name, const Status& listed) {
    // A link to a folder is itself a (reparse) folder entry; anything else
    // must not be a folder now.
    const bool listedLink = listed.type == Type::kLink;
    std::error_code ec;
    Handle h = OpenRelative(folder.dir.Get(), name, DELETE | FILE_READ_ATTRIBUTES,
                            listedLink ? 0 : FILE_NON_DIRECTORY_FILE, false, ec);
    if (!h) return ec;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.Get(), &info)) return LastError();
    // The name now leads somewhere else: the listed entry is gone.
    const bool isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((listed.fileId != 0 && FileIndex(info) != listed.fileId) || isLink != listedLink ||
        (!isLink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    return DeleteByHandle(h.Get());
}

}  // namespace WalkSystem

std::filesystem::path RealLocation(const std::filesystem::path& native) {
    // The longest part that exists, opened (links followed) and named by the
    // system; the rest appended as written.
    const std::filesystem::path normal = native.lexically_normal();
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path part = normal;;) {
        const Win32::Handle opened(Win32::Calls::Create(Win32::Win32Path(part).c_str(), FILE_READ_ATTRIBUTES,
                                                 WalkSystem::kShareAll, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (opened) {
            std::filesystem::path real = WalkSystem::FinalPath(opened.Get(), part);
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;
            return real;
        }
        const std::filesystem::path parent = part.parent_path();
        if (parent == part || parent.empty()) return normal;
        if (!part.filename().empty()) missing.push_back(part.filename());
        part = parent;
    }
}

}  // namespace Halvo::Platform
