// The link-safe deletion walk on top of openat/fstatat/unlinkat.
#include "platform/cleanup_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux/last_error.h"

namespace Halvo::Platform {
namespace {

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where an open folder really is: the kernel's name for the descriptor, with
// every link resolved. Without /proc, the path resolved by name instead.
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

}  // namespace

struct CleanupWalk::Impl {
    struct Level {
        DIR* dir;
        std::filesystem::path relative;
    };
    std::vector<Level> levels;
    bool subfolders = false;
    bool finished = false;
    std::filesystem::path realFolder;

    // The entry Next returned last.
    bool hasCurrent = false;
    bool currentIsFolder = false;
    std::string currentName;

    // A folder returned by Next, to be entered on the following call.
    bool descendPending = false;
    std::string pendingName;
    std::filesystem::path pendingRelative;

    ~Impl() {
        for (Level& level : levels) ::closedir(level.dir);
    }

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
        const int fd = ::openat(::dirfd(levels.back().dir), pendingName.c_str(), kOpenFolderFlags);
        if (fd < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return true;
            return Fail(ec, Linux::LastError());
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const std::error_code error = Linux::LastError();
            ::close(fd);
            return Fail(ec, error);
        }
        levels.push_back({dir, std::move(pendingRelative)});
        return true;
    }
};

CleanupWalk::CleanupWalk(const std::filesystem::path& folder, bool subfolders, std::error_code& ec)
    : impl_(std::make_unique<Impl>()) {
    impl_->subfolders = subfolders;
    impl_->finished = true;
    const int fd = ::open(folder.c_str(), kOpenFolderFlags);
    if (fd < 0) {
        ec = Linux::LastError();
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ec = Linux::LastError();  // before close can change errno
        ::close(fd);
        return;
    }
    impl_->realFolder = RealPathOf(fd, folder);
    impl_->levels.push_back({dir, {}});
    impl_->finished = false;
    ec.clear();
}

CleanupWalk::~CleanupWalk() = default;

const std::filesystem::path& CleanupWalk::RealFolder() const { return impl_->realFolder; }

bool CleanupWalk::Next(CleanupEntry& entry, std::error_code& ec) {
    Impl& w = *impl_;
    ec.clear();
    w.hasCurrent = false;
    if (w.finished) return false;
    if (w.descendPending && !w.Descend(ec)) return false;
    for (;;) {
        if (w.levels.empty()) {
            w.finished = true;
            return false;
        }
        Impl::Level& top = w.levels.back();
        errno = 0;
        const dirent* ent = ::readdir(top.dir);
        if (ent == nullptr) {
            if (errno != 0) return w.Fail(ec, Linux::LastError());
            ::closedir(top.dir);
            w.levels.pop_back();
            continue;
        }
        const std::string name = ent->d_name;
        if (name == "." || name == "..") continue;
        const int parent = ::dirfd(top.dir);
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return w.Fail(ec, Linux::LastError());
        }
        entry.relativePath = top.relative.empty() ? std::filesystem::path(name) : top.relative / name;
        entry.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        if (S_ISREG(st.st_mode)) {
            entry.kind = CleanupEntryKind::kRegularFile;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = CleanupEntryKind::kFolder;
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
        if (w.currentIsFolder && w.subfolders) {
            w.descendPending = true;
            w.pendingName = name;
            w.pendingRelative = entry.relativePath;
        }
        return true;
    }
}

bool CleanupWalk::RemoveCurrent(std::error_code& ec) {
    Impl& w = *impl_;
    if (!w.hasCurrent || w.levels.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    if (w.currentIsFolder) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    // unlinkat without AT_REMOVEDIR never follows a link and never removes a
    // folder, even one that replaced the listed entry meanwhile.
    if (::unlinkat(::dirfd(w.levels.back().dir), w.currentName.c_str(), 0) != 0) {
        ec = Linux::LastError();
        return false;
    }
    w.hasCurrent = false;
    ec.clear();
    return true;
}

bool RemoveFileNoFollow(const std::filesystem::path& path, std::error_code& ec) {
    if (::unlink(path.c_str()) != 0) {
        ec = Linux::LastError();
        return false;
    }
    ec.clear();
    return true;
}

}  // namespace Halvo::Platform
