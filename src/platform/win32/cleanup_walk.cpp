// The link-safe deletion walk. A location is reached from the root of its
// drive one folder at a time, every folder is held open while it is listed,
// and each entry is opened relative to its folder's handle (NtCreateFile
// with a root directory, the system's openat) without following a reparse
// point. Symbolic links, junctions and mount points are never entered;
// entries are deleted through a handle to the very file that was listed,
// and the walk does not leave the volume it started on.
#include "platform/cleanup_walk.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/win32/windows_api.h"

#include <winternl.h>

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t kListingBytes = 64 * 1024;

std::error_code StatusError(NTSTATUS status) { return Win32::ErrorCode(::RtlNtStatusToDosError(status)); }

// Opens `name` inside the open folder `parent`; the last component is not
// followed when it is a reparse point unless `follow`.
Handle OpenRelative(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG options,
                    bool follow, std::error_code& ec) {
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
    const NTSTATUS status = ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                                           kShareAll, FILE_OPEN, all, nullptr, 0);
    if (status < 0) {
        ec = StatusError(status);
        return Handle();
    }
    ec.clear();
    return Handle(h);
}

bool IsGone(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::uint64_t FileIndex(const BY_HANDLE_FILE_INFORMATION& info) {
    return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Where an open folder really is, as a drive or UNC path.
std::filesystem::path RealPathOf(HANDLE folder, const std::filesystem::path& opened) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(folder, buffer.data(), static_cast<DWORD>(buffer.size()),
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


constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES;

// A folder handle that is a folder itself, not a reparse point.
std::error_code CheckPlainFolder(HANDLE folder, BY_HANDLE_FILE_INFORMATION& info) {
    if (!::GetFileInformationByHandle(folder, &info)) return LastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::make_error_code(std::errc::not_a_directory);
    return {};
}

// Opens the folder `location` reached from the root of its drive (for other
// paths, from their root, or from the working folder), entering every folder
// below that root without following a reparse point; with `leaf`, only up
// to the folder holding the last component, whose name goes to `*leaf`.
Handle OpenFromDriveRoot(std::u16string_view location, std::wstring* leaf, std::error_code& ec) {
    const auto native = ToNative(location);
    if (!native) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return Handle();
    }
    const std::filesystem::path root = native->has_root_path() ? native->root_path() : std::filesystem::path(L".");
    std::vector<std::wstring> parts;
    for (const auto& part : native->relative_path()) {
        const std::wstring& name = part.native();
        if (name.empty() || name == L".") continue;
        if (name == L"..") {  // ToNative never goes above the drive
            ec = std::make_error_code(std::errc::invalid_argument);
            return Handle();
        }
        parts.push_back(name);
    }
    if (leaf != nullptr) {
        if (parts.empty()) {
            ec = std::make_error_code(std::errc::is_a_directory);
            return Handle();
        }
        *leaf = std::move(parts.back());
        parts.pop_back();
    }
    Handle folder(::CreateFileW(root.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) {
        ec = LastError();
        return folder;
    }
    for (const std::wstring& part : parts) {
        Handle next = OpenRelative(folder.Get(), part, kFolderAccess, FILE_DIRECTORY_FILE, false, ec);
        if (!next) return next;
        BY_HANDLE_FILE_INFORMATION info{};
        if ((ec = CheckPlainFolder(next.Get(), info))) return Handle();
        folder = std::move(next);
    }
    ec.clear();
    return folder;
}
}  // namespace

struct CleanupWalk::Impl {
    struct Level {
        Handle dir;
        std::filesystem::path relative;
        std::vector<BYTE> listing = std::vector<BYTE>(kListingBytes);
        size_t at = 0;       // offset of the next entry in `listing`
        bool filled = false;  // `listing` holds entries from `at` on
    };
    std::vector<Level> levels;
    bool subfolders = false;
    bool finished = false;
    DWORD volume = 0;
    std::filesystem::path realFolder;

    // The entry Next returned last.
    bool hasCurrent = false;
    bool currentIsFolder = false;
    bool currentIsLink = false;
    std::uint64_t currentId = 0;
    std::wstring currentName;

    // A folder returned by Next, to be entered on the following call.
    bool descendPending = false;
    std::wstring pendingName;
    std::uint64_t pendingId = 0;
    std::filesystem::path pendingRelative;

    bool Fail(std::error_code& ec, std::error_code error) {
        ec = error;
        finished = true;
        hasCurrent = false;
        return false;
    }

    // Enters the pending folder. One that vanished, or was replaced by
    // another folder, a link or a file since it was listed, is passed over.
    bool Descend(std::error_code& ec) {
        descendPending = false;
        std::error_code openError;
        Handle dir = OpenRelative(levels.back().dir.Get(), pendingName,
                                  FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, false,
                                  openError);
        if (!dir) {
            if (IsGone(openError)) return true;
            return Fail(ec, openError);
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(dir.Get(), &info)) return Fail(ec, LastError());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || info.dwVolumeSerialNumber != volume ||
            FileIndex(info) != pendingId)
            return true;
        Level level;
        level.dir = std::move(dir);
        level.relative = std::move(pendingRelative);
        levels.push_back(std::move(level));
        return true;
    }

    // The next raw entry of the top folder; false at its end (ec clear) or
    // on an error.
    const FILE_ID_BOTH_DIR_INFO* NextRaw(Level& level, std::error_code& ec) {
        ec.clear();
        if (!level.filled) {
            if (!::GetFileInformationByHandleEx(level.dir.Get(), FileIdBothDirectoryInfo, level.listing.data(),
                                                static_cast<DWORD>(level.listing.size()))) {
                if (::GetLastError() != ERROR_NO_MORE_FILES) ec = LastError();
                return nullptr;
            }
            level.filled = true;
            level.at = 0;
        }
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(level.listing.data() + level.at);
        if (entry->NextEntryOffset == 0)
            level.filled = false;
        else
            level.at += entry->NextEntryOffset;
        return entry;
    }
};

CleanupWalk::CleanupWalk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CleanupWalk::CleanupWalk(CleanupWalk&&) noexcept = default;
CleanupWalk& CleanupWalk::operator=(CleanupWalk&&) noexcept = default;
CleanupWalk::~CleanupWalk() = default;

std::optional<CleanupWalk> CleanupWalk::Open(std::u16string_view folder, bool subfolders, std::error_code& ec) {
    Handle dir = OpenFromDriveRoot(folder, nullptr, ec);
    if (!dir) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if ((ec = CheckPlainFolder(dir.Get(), info))) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->subfolders = subfolders;
    impl->volume = info.dwVolumeSerialNumber;
    impl->realFolder = RealPathOf(dir.Get(), *ToNative(folder));
    Impl::Level level;
    level.dir = std::move(dir);
    impl->levels.push_back(std::move(level));
    return CleanupWalk(std::move(impl));
}

const std::filesystem::path& CleanupWalk::RealFolder() const { return impl_->realFolder; }

std::optional<CleanupEntry> CleanupWalk::Next(std::error_code& ec) {
    Impl& w = *impl_;
    ec.clear();
    w.hasCurrent = false;
    if (w.finished) return std::nullopt;
    if (w.descendPending && !w.Descend(ec)) return std::nullopt;
    for (;;) {
        if (w.levels.empty()) {
            w.finished = true;
            return std::nullopt;
        }
        Impl::Level& top = w.levels.back();
        std::error_code listError;
        const FILE_ID_BOTH_DIR_INFO* raw = w.NextRaw(top, listError);
        if (raw == nullptr) {
            if (listError) {
                w.Fail(ec, listError);
                return std::nullopt;
            }
            w.levels.pop_back();
            continue;
        }
        const std::wstring name(raw->FileName, raw->FileNameLength / sizeof(wchar_t));
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = raw->FileAttributes;
        const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink;

        CleanupEntry entry;
        entry.relativePath = top.relative.empty() ? std::filesystem::path(name) : top.relative / name;
        entry.size = raw->EndOfFile.QuadPart > 0 ? static_cast<std::uint64_t>(raw->EndOfFile.QuadPart) : 0;
        if (isFolder) {
            entry.kind = CleanupEntryKind::kFolder;
        } else if (!isLink) {
            entry.kind = CleanupEntryKind::kRegularFile;
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && raw->EaSize == IO_REPARSE_TAG_SYMLINK) {
            // For a reparse point the listing carries its tag where the
            // extended attributes' size would be. Only the kind of the
            // target is read: it is opened for its attributes, no data.
            std::error_code targetError;
            Handle target = OpenRelative(top.dir.Get(), name, FILE_READ_ATTRIBUTES, 0, true, targetError);
            BY_HANDLE_FILE_INFORMATION info{};
            const bool toFile = target && ::GetFileInformationByHandle(target.Get(), &info) &&
                                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                                ::GetFileType(target.Get()) == FILE_TYPE_DISK;
            entry.kind = toFile ? CleanupEntryKind::kLinkToFile : CleanupEntryKind::kOther;
            // A link's own size, never its target's.
            entry.size = 0;
        } else {
            entry.kind = CleanupEntryKind::kOther;
        }
        w.hasCurrent = true;
        w.currentIsFolder = isFolder;
        w.currentIsLink = isLink;
        w.currentId = static_cast<std::uint64_t>(raw->FileId.QuadPart);
        w.currentName = name;
        if (isFolder && w.subfolders) {
            w.descendPending = true;
            w.pendingName = name;
            w.pendingId = w.currentId;
            w.pendingRelative = entry.relativePath;
        }
        return entry;
    }
}

namespace {

// Marks the file behind `h` for deletion; it goes when the handle closes.
std::error_code DeleteByHandle(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return LastError();
    return {};
}

}  // namespace

std::error_code CleanupWalk::RemoveCurrent() {
    Impl& w = *impl_;
    if (!w.hasCurrent || w.levels.empty()) return std::make_error_code(std::errc::invalid_argument);
    if (w.currentIsFolder) return std::make_error_code(std::errc::is_a_directory);
    // A link to a folder is itself a (reparse) folder entry; anything else
    // must not be a folder now.
    std::error_code ec;
    Handle h = OpenRelative(w.levels.back().dir.Get(), w.currentName, DELETE | FILE_READ_ATTRIBUTES,
                            w.currentIsLink ? 0 : FILE_NON_DIRECTORY_FILE, false, ec);
    if (!h) return ec;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.Get(), &info)) return LastError();
    // The name now leads somewhere else: the listed entry is gone.
    const bool isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (FileIndex(info) != w.currentId || isLink != w.currentIsLink ||
        (!isLink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if ((ec = DeleteByHandle(h.Get()))) return ec;
    w.hasCurrent = false;
    return {};
}

std::error_code RemoveFileNoFollow(std::u16string_view path) {
    std::wstring leaf;
    std::error_code ec;
    Handle parent = OpenFromDriveRoot(path, &leaf, ec);
    if (!parent) return ec;
    Handle h = OpenRelative(parent.Get(), leaf, DELETE | FILE_READ_ATTRIBUTES, 0, false, ec);
    if (!h) return ec;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.Get(), &info)) return LastError();
    // A link to a folder is removed like any link; a folder never.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return std::make_error_code(std::errc::is_a_directory);
    return DeleteByHandle(h.Get());
}

std::filesystem::path RealLocation(const std::filesystem::path& native) {
    // The longest part that exists, opened (links followed) and named by the
    // system; the rest appended as written.
    const std::filesystem::path normal = native.lexically_normal();
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path part = normal;;) {
        const Handle opened(::CreateFileW(part.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (opened) {
            std::filesystem::path real = RealPathOf(opened.Get(), part);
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
