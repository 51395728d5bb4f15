// The link-safe deletion walk on top of openat/fstatat/unlinkat.
#include "platform/cleanup_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace {

using Linux::UniqueFd;

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where an open folder really is: the kernel's name for the descriptor.
// Without /proc, the path it was reached by (which holds no link below the
// drive's folder).
std::filesystem::path RealPathOf(int fd, const std::filesystem::path& opened) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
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

// Which mounted volume a descriptor lies on. A bind mount of a folder of the
// same file system has the same device, so the mount is told by its id.
struct Volume {
    dev_t device = 0;
    std::uint64_t mount = 0;
    bool operator==(const Volume&) const = default;
};

bool VolumeOf(int fd, Volume& volume) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0) {
        volume.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
        volume.mount = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : 0;
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    volume.device = st.st_dev;
    volume.mount = 0;
    return true;
}

// Opens the folder `location` reached from the root of its drive (or the
// file-system root), entering every folder below that root with O_NOFOLLOW;
// with `leaf`, only up to the folder holding the last component, whose name
// goes to `*leaf`. Returns the descriptor, or none with `ec` set.
UniqueFd OpenFromDriveRoot(std::u16string_view location, std::string* leaf, std::filesystem::path& native,
                           std::error_code& ec) {
    const auto resolved = ToNative(location);
    if (!resolved) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    native = *resolved;
    std::filesystem::path root;
    if (location.size() >= 2 && location[1] == u':' && !IsNativePath(location))
        root = DriveFolder(static_cast<char>(location[0]));
    else
        root = native.is_absolute() ? native.root_path() : std::filesystem::path(".");
    std::vector<std::string> parts;
    for (const auto& part : native.lexically_relative(root)) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        if (name == "..") {  // ToNative never goes above the drive
            ec = std::make_error_code(std::errc::invalid_argument);
            return {};
        }
        parts.push_back(name);
    }
    if (leaf != nullptr) {
        if (parts.empty()) {
            ec = std::make_error_code(std::errc::is_a_directory);
            return {};
        }
        *leaf = std::move(parts.back());
        parts.pop_back();
    }
    // The drive's own folder may be a link (a drive pointed at a mounted
    // volume); below it nothing is followed.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        ec = Linux::LastError();
        return {};
    }
    for (const std::string& part : parts) {
        UniqueFd next(::openat(fd.Get(), part.c_str(), kOpenFolderFlags));
        if (!next) {
            ec = Linux::LastError();
            return {};
        }
        fd = std::move(next);
    }
    ec.clear();
    return fd;
}

// An open folder listing; closing it closes its descriptor.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The listing of the open folder `fd`, which it then owns; none with `ec`
// set when the folder cannot be listed (`fd` is closed either way).
UniqueDir OpenListing(UniqueFd fd, std::error_code& ec) {
    UniqueDir dir(::fdopendir(fd.Get()));
    if (!dir) {
        ec = Linux::LastError();  // before the descriptor's close can change errno
        return dir;
    }
    fd.Release();
    return dir;
}

}  // namespace

struct CleanupWalk::Impl {
    struct Level {
        UniqueDir dir;
        std::filesystem::path relative;
    };
    std::vector<Level> levels;
    bool subfolders = false;
    bool finished = false;
    std::filesystem::path realFolder;
    Volume volume;  // of the walked folder; the walk stays on it

    // The entry Next returned last.
    bool hasCurrent = false;
    bool currentIsFolder = false;
    std::string currentName;

    // A folder returned by Next, to be entered on the following call.
    bool descendPending = false;
    std::string pendingName;
    std::filesystem::path pendingRelative;

    bool Fail(std::error_code& ec, std::error_code error) {
        ec = error;
        finished = true;
        hasCurrent = false;
        return false;
    }

    // Enters the pending folder. A folder that vanished or was replaced by a
    // link or a file since it was listed is passed over.
    bool Descend(std::error_code& ec) {
        descendPending = false;
        UniqueFd fd(::openat(::dirfd(levels.back().dir.get()), pendingName.c_str(), kOpenFolderFlags));
        if (!fd) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return true;
            return Fail(ec, Linux::LastError());
        }
        // Next already returned it as a folder; a mount placed there since is
        // passed over like one that was there all along.
        if (Volume here; !VolumeOf(fd.Get(), here) || !(here == volume)) return true;
        std::error_code listError;
        UniqueDir dir = OpenListing(std::move(fd), listError);
        if (!dir) return Fail(ec, listError);
        levels.push_back({std::move(dir), std::move(pendingRelative)});
        return true;
    }

    // A folder entry on another volume than the walk's: a mount point.
    bool IsOtherVolume(int parent, const std::string& name, const struct stat& st) const {
        if (st.st_dev != volume.device) return true;
        if (volume.mount == 0) return false;
        struct statx stx {};
        if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return true;
        return (stx.stx_mask & STATX_MNT_ID) != 0 && stx.stx_mnt_id != volume.mount;
    }
};

CleanupWalk::CleanupWalk(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CleanupWalk::CleanupWalk(CleanupWalk&&) noexcept = default;
CleanupWalk& CleanupWalk::operator=(CleanupWalk&&) noexcept = default;
CleanupWalk::~CleanupWalk() = default;

std::optional<CleanupWalk> CleanupWalk::Open(std::u16string_view folder, bool subfolders, std::error_code& ec) {
    auto impl = std::make_unique<Impl>();
    impl->subfolders = subfolders;
    std::filesystem::path native;
    UniqueFd fd = OpenFromDriveRoot(folder, nullptr, native, ec);
    if (!fd) return std::nullopt;
    if (!VolumeOf(fd.Get(), impl->volume)) {
        ec = Linux::LastError();
        return std::nullopt;
    }
    impl->realFolder = RealPathOf(fd.Get(), native);
    UniqueDir dir = OpenListing(std::move(fd), ec);
    if (!dir) return std::nullopt;
    impl->levels.push_back({std::move(dir), {}});
    ec.clear();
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
        errno = 0;
        const dirent* ent = ::readdir(top.dir.get());
        if (ent == nullptr) {
            if (errno != 0) {
                w.Fail(ec, Linux::LastError());
                return std::nullopt;
            }
            w.levels.pop_back();
            continue;
        }
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        const int parent = ::dirfd(top.dir.get());
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            w.Fail(ec, Linux::LastError());
            return std::nullopt;
        }
        CleanupEntry entry;
        entry.relativePath = top.relative.empty() ? std::filesystem::path(name) : top.relative / name;
        entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (S_ISREG(st.st_mode)) {
            entry.kind = CleanupEntryKind::kRegularFile;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = w.IsOtherVolume(parent, name, st) ? CleanupEntryKind::kOther : CleanupEntryKind::kFolder;
        } else if (S_ISLNK(st.st_mode)) {
            // Only the kind of the target is read; the target is never opened.
            struct stat target {};
            const bool toFile = ::fstatat(parent, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
            entry.kind = toFile ? CleanupEntryKind::kLinkToFile : CleanupEntryKind::kOther;
        } else {
            entry.kind = CleanupEntryKind::kOther;
        }
        w.hasCurrent = true;
        w.currentIsFolder = S_ISDIR(st.st_mode);
        w.currentName = name;
        if (entry.kind == CleanupEntryKind::kFolder && w.subfolders) {
            w.descendPending = true;
            w.pendingName = name;
            w.pendingRelative = entry.relativePath;
        }
        return entry;
    }
}

std::error_code CleanupWalk::RemoveCurrent() {
    Impl& w = *impl_;
    if (!w.hasCurrent || w.levels.empty()) return std::make_error_code(std::errc::invalid_argument);
    if (w.currentIsFolder) return std::make_error_code(std::errc::is_a_directory);
    // unlinkat without AT_REMOVEDIR never follows a link and never removes a
    // folder, even one that replaced the listed entry meanwhile.
    if (::unlinkat(::dirfd(w.levels.back().dir.get()), w.currentName.c_str(), 0) != 0) return Linux::LastError();
    w.hasCurrent = false;
    return {};
}

std::error_code RemoveFileNoFollow(std::u16string_view path) {
    std::string leaf;
    std::filesystem::path native;
    std::error_code ec;
    const UniqueFd parent = OpenFromDriveRoot(path, &leaf, native, ec);
    if (!parent) return ec;
    // unlinkat without AT_REMOVEDIR never follows a link nor removes a folder.
    if (::unlinkat(parent.Get(), leaf.c_str(), 0) != 0) return Linux::LastError();
    return {};
}

std::filesystem::path RealLocation(const std::filesystem::path& native) {
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(native, ec);
    return ec ? native.lexically_normal() : real;
}

}  // namespace Halvo::Platform
