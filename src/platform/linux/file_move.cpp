#include "platform/file_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_attributes.h"
#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;
using Linux::RetryOnEintr;
using Linux::UniqueFd;

UniqueFd OpenRetrying(const char* path, int flags) {
    return UniqueFd(RetryOnEintr([&] { return Linux::Calls::Open(path, flags); }));
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool SameTimes(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The Windows attributes kept in the file's extended attributes, as
// ReadFileAttributes reads them; FILE_ATTRIBUTE_NORMAL when there are none.
std::uint32_t ReadAttributes(int fd) {
    char value[256];
    ssize_t n = ::fgetxattr(fd, "system.ntfs_attrib", value, sizeof value);
    if (n == 4) {
        std::uint32_t bits;
        std::memcpy(&bits, value, 4);
        return bits == 0 ? kFileAttributeNormal : bits;
    }
    n = ::fgetxattr(fd, "user.DOSATTRIB", value, sizeof value);
    if (n > 0) {
        if (const auto bits = DecodeDosAttrib(std::string_view(value, static_cast<std::size_t>(n))))
            return *bits == 0 ? kFileAttributeNormal : *bits;
    }
    return kFileAttributeNormal;
}

}  // namespace

struct SourceFile::Impl {
    UniqueFd folder;
    UniqueFd fd;
    std::string name;
    struct stat opened {};
    FileProtection protection;
};

SourceFile::SourceFile() = default;
SourceFile::~SourceFile() = default;

std::error_code SourceFile::Open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->name = path.filename().string();
    if (impl->name.empty() || impl->name == "." || impl->name == "..")
        return std::make_error_code(std::errc::is_a_directory);
    impl->folder = OpenRetrying(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!impl->folder) return LastError();
    // The name is taken without opening what it names (a FIFO or device
    // would be acted on) and without following a link; only a regular file
    // is then opened for reading, through the handle already taken, so the
    // file checked is the file read.
    const UniqueFd probe(RetryOnEintr(
        [&] { return ::openat(impl->folder.Get(), impl->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!probe) return LastError();
    struct stat st;
    if (::fstat(probe.Get(), &st) != 0) return LastError();
    if (!S_ISREG(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                         : std::errc::operation_not_supported);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(probe.Get());
    impl->fd = OpenRetrying(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (!impl->fd) return LastError();
    if (::fstat(impl->fd.Get(), &impl->opened) != 0) return LastError();
    if (!S_ISREG(impl->opened.st_mode) || impl->opened.st_dev != st.st_dev ||
        impl->opened.st_ino != st.st_ino)
        return std::make_error_code(std::errc::operation_not_supported);
    impl->protection.mode = impl->opened.st_mode & 07777;
    impl->protection.attributes = ReadAttributes(impl->fd.Get());
    impl->protection.owner =
        std::to_string(impl->opened.st_uid) + ":" + std::to_string(impl->opened.st_gid);
    impl_ = std::move(impl);
    return {};
}

std::uint64_t SourceFile::Size() const {
    return impl_ ? static_cast<std::uint64_t>(impl_->opened.st_size) : 0;
}

const FileProtection& SourceFile::Protection() const {
    static const FileProtection none;
    return impl_ ? impl_->protection : none;
}

std::optional<std::size_t> SourceFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    if (!impl_) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    const ssize_t n = RetryOnEintr([&] { return Linux::Calls::Read(impl_->fd.Get(), buffer, size); });
    if (n < 0) {
        ec = LastError();
        return std::nullopt;
    }
    ec.clear();
    return static_cast<std::size_t>(n);
}

std::error_code SourceFile::CheckUnchanged(bool& unchanged) const {
    unchanged = false;
    if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat now;
    if (::fstat(impl_->fd.Get(), &now) != 0) return LastError();
    unchanged = SameTimes(now, impl_->opened);
    return {};
}

std::error_code SourceFile::Remove(Removal& outcome) {
    outcome = Removal::kChanged;
    if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat named;
    if (::fstatat(impl_->folder.Get(), impl_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return LastError();
        outcome = Removal::kGone;
        return {};
    }
    if (named.st_dev != impl_->opened.st_dev || named.st_ino != impl_->opened.st_ino) {
        outcome = Removal::kGone;
        return {};
    }
    bool unchanged = false;
    if (const auto ec = CheckUnchanged(unchanged); ec || !unchanged) return ec;
    if (Linux::Calls::UnlinkAt(impl_->folder.Get(), impl_->name.c_str(), 0) != 0) return LastError();
    outcome = Removal::kRemoved;
    ::fsync(impl_->folder.Get());
    return {};
}

struct NewFile::Impl {
    std::filesystem::path target;
    std::string temp;
    UniqueFd fd;

    ~Impl() {
        fd.Reset();
        if (!temp.empty()) ::unlink(temp.c_str());
    }
};

NewFile::NewFile() = default;
NewFile::~NewFile() = default;

std::error_code NewFile::Create(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->target = path;
    impl->temp = (FolderOf(path) / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp creates the file 0600, so nobody else reads the bytes while
    // they are written.
    impl->fd.Reset(Linux::Calls::MakeTemp(impl->temp.data(), O_CLOEXEC));
    if (!impl->fd) {
        const auto ec = LastError();
        impl->temp.clear();
        return ec;
    }
    impl_ = std::move(impl);
    return {};
}

std::error_code NewFile::Write(std::string_view bytes) {
    if (!impl_ || !impl_->fd) return std::make_error_code(std::errc::bad_file_descriptor);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = RetryOnEintr([&] { return Linux::Calls::Write(impl_->fd.Get(), p, left); });
        if (n < 0) return LastError();
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code NewFile::Apply(const FileProtection& protection) {
    if (!impl_ || !impl_->fd) return std::make_error_code(std::errc::bad_file_descriptor);
    const int fd = impl_->fd.Get();
    // Permission bits only; the set-id bits come back below where they may.
    std::uint32_t mode = protection.mode & 06777;
    unsigned uid = 0, gid = 0;
    char rest = 0;
    bool owned = false;
    if (std::sscanf(protection.owner.c_str(), "%u:%u%c", &uid, &gid, &rest) == 2) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return LastError();
        owned = (st.st_uid == uid && st.st_gid == gid) || ::fchown(fd, uid, gid) == 0;
    }
    // A set-id bit on a file that now belongs to the engine's user would
    // hand that user's rights to whoever runs it.
    // Nor does a process running as another user than the file's own hand
    // the owner's rights out again: restoring a user's set-id file as root
    // would let whoever replaced it in the quarantine run it as that user.
    if (!owned || uid != ::geteuid()) mode &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return LastError();
    const std::uint32_t attributes = protection.attributes & ~kFileAttributeNormal;
    if (attributes != 0) {
        char text[16];
        const int n = std::snprintf(text, sizeof text, "0x%x", attributes);
        // Only where the file system keeps extended attributes; the bits
        // have no effect on this system.
        ::fsetxattr(fd, "user.DOSATTRIB", text, static_cast<std::size_t>(n), 0);
    }
    return {};
}

std::error_code NewFile::Commit(bool replace) {
    if (!impl_ || !impl_->fd) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    if (Linux::Calls::Sync(impl_->fd.Get()) != 0) ec = LastError();
    if (impl_->fd.Close() != 0 && !ec) ec = LastError();
    if (ec) return ec;
    const char* target = impl_->target.c_str();
    if (replace) {
        if (Linux::Calls::Rename(impl_->temp.c_str(), target) != 0) return LastError();
    } else if (Linux::Calls::RenameNoReplace(impl_->temp.c_str(), target) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return LastError();
        // A file system without the no-replace rename: a hard link also
        // takes only a free name.
        if (Linux::Calls::Link(impl_->temp.c_str(), target) != 0) return LastError();
        ::unlink(impl_->temp.c_str());
    }
    impl_->temp.clear();
    return SyncFolder(FolderOf(impl_->target));
}

std::error_code SyncFolder(const std::filesystem::path& folder) {
    const UniqueFd fd = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return LastError();
    if (Linux::Calls::Sync(fd.Get()) != 0) return LastError();
    return {};
}

}  // namespace Halvo::Platform
