// The folder walk's system calls: openat, readdir, statx and unlinkat, each
// relative to an open folder.
#include "platform/folder_walk_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/folder_walk.h"
#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace WalkSystem {

struct Folder {
    DIR* dir = nullptr;
    int Fd() const { return ::dirfd(dir); }
};

void FolderCloser::operator()(Folder* folder) const {
    if (folder->dir != nullptr) ::closedir(folder->dir);
    delete folder;
}

namespace {

using Linux::UniqueFd;

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The listing of the open folder `fd`, which it then owns (`fd` is closed
// either way).
FolderPtr Listing(UniqueFd fd, std::error_code& ec) {
    DIR* dir = ::fdopendir(fd.Get());
    if (dir == nullptr) {
        ec = Linux::LastError();  // before the descriptor's close can change errno
        return {};
    }
    fd.Release();
    FolderPtr folder(new Folder);
    folder->dir = dir;
    ec.clear();
    return folder;
}

Type TypeOfMode(mode_t mode) {
    if (S_ISREG(mode)) return Type::kFile;
    if (S_ISDIR(mode)) return Type::kFolder;
    if (S_ISLNK(mode)) return Type::kLink;
    return Type::kOther;
}

std::filesystem::file_time_type FileTime(std::int64_t seconds, std::uint32_t nanoseconds) {
    // As std::filesystem::last_write_time reads a status's time.
    const std::chrono::system_clock::time_point sys{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds))};
    return std::chrono::file_clock::from_sys(sys);
}

}  // namespace

FolderPtr OpenFolder(const std::filesystem::path& native, std::error_code& ec) {
    UniqueFd fd(Linux::Calls::Open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        ec = Linux::LastError();
        return {};
    }
    return Listing(std::move(fd), ec);
}

std::filesystem::path DriveRoot(std::u16string_view location, const std::filesystem::path& native) {
    if (location.size() >= 2 && location[1] == u':' && !IsNativePath(location))
        return DriveFolder(static_cast<char>(location[0]));
    return native.is_absolute() ? native.root_path() : std::filesystem::path(".");
}

std::optional<RawEntry> NextRawEntry(Folder& folder, std::error_code& ec) {
    errno = 0;
    const dirent* ent = Linux::Calls::ReadDir(folder.dir);
    if (ent == nullptr) {
        ec = errno != 0 ? Linux::LastError() : std::error_code();
        return std::nullopt;
    }
    ec.clear();
    RawEntry raw;
    raw.name = ent->d_name;
    switch (ent->d_type) {
        case DT_REG: raw.type = Type::kFile; break;
        case DT_DIR: raw.type = Type::kFolder; break;
        case DT_LNK: raw.type = Type::kLink; break;
        case DT_UNKNOWN: raw.type = Type::kUnknown; break;
        default: raw.type = Type::kOther; break;
    }
    return raw;
}

std::error_code StatNoFollow(Folder& folder, const Name& name, Status& status) {
    struct stat st {};
    if (::fstatat(folder.Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Linux::LastError();
    status.type = TypeOfMode(st.st_mode);
    status.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    status.lastWrite = FileTime(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    status.volume = Volume{st.st_dev, 0};
    // Only a folder may be another volume's mount point; a bind mount of the
    // same file system is told apart by its mount id alone.
    struct statx stx {};
    if (S_ISDIR(st.st_mode) &&
        ::statx(folder.Fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &stx) == 0 &&
        (stx.stx_mask & STATX_MNT_ID) != 0)
        status.volume->mount = stx.stx_mnt_id;
    return {};
}

std::optional<bool> LinkLeadsToFile(Folder& folder, const Name& name, std::error_code& ec) {
    struct stat target {};
    if (::fstatat(folder.Fd(), name.c_str(), &target, 0) != 0) {
        ec = Linux::LastError();
        return std::nullopt;
    }
    ec.clear();
    return S_ISREG(target.st_mode);
}

FolderPtr OpenChild(Folder& folder, const Name& name, const Status& /*listed*/, std::error_code& ec) {
    // O_NOFOLLOW | O_DIRECTORY: a link or a file put in its place fails
    // (ELOOP, ENOTDIR).
    UniqueFd fd(Linux::Calls::OpenAt(folder.Fd(), name.c_str(), kOpenFolderFlags));
    if (!fd) {
        ec = Linux::LastError();
        return {};
    }
    return Listing(std::move(fd), ec);
}

std::error_code VolumeOf(Folder& folder, Volume& volume) {
    struct statx stx {};
    if (::statx(folder.Fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0) {
        volume.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
        volume.mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
        return {};
    }
    struct stat st {};
    if (::fstat(folder.Fd(), &st) != 0) return Linux::LastError();
    volume.device = st.st_dev;
    volume.mount = 0;
    return {};
}

std::filesystem::path RealPathOf(Folder& folder, const std::filesystem::path& opened) {
    // The kernel's name for the descriptor; without /proc, the path it was
    // reached by.
    const std::string link = "/proc/self/fd/" + std::to_string(folder.Fd());
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) break;
        if (static_cast<size_t>(n) < buffer.size())
            return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n)));
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(opened, ec);
    return ec ? std::filesystem::absolute(opened, ec).lexically_normal() : resolved;
}

std::error_code RemoveChild(Folder& folder, const Name& name, const Status& /*listed*/) {
    // unlinkat without AT_REMOVEDIR never follows a link and never removes a
    // folder, even one that replaced the listed entry meanwhile.
    if (Linux::Calls::UnlinkAt(folder.Fd(), name.c_str(), 0) != 0) return Linux::LastError();
    return {};
}

}  // namespace WalkSystem

std::filesystem::path RealLocation(const std::filesystem::path& native) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(native, ec);
    return ec ? native.lexically_normal() : real;
}

}  // namespace Halvo::Platform
