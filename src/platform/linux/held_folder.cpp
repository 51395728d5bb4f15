// Folders held through descriptors reached with openat(O_NOFOLLOW), and
// locks taken with flock.
#include "platform/held_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;
using Linux::RetryOnEintr;
using Linux::UniqueFd;

constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// While `known` is false the zeros mean nothing; they must not be read as root's ids.
struct Owner {
    bool known = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Owner ParseOwner(const std::string& text) {
    Owner owner;
    unsigned uid = 0, gid = 0;
    char rest = 0;
    // The trailing %c catches leftover text: "1000:1000" converts 2 fields and is accepted,
    // "1000:1000x" converts 3 and "1000" only 1, so both leave the owner unknown.
    if (std::sscanf(text.c_str(), "%u:%u%c", &uid, &gid, &rest) == 2) {
        owner.known = true;
        owner.uid = uid;
        owner.gid = gid;
    }
    return owner;
}

// Whether a folder with status `st` is safe to pass through for `owner`: it
// belongs to root, the engine's user or `owner`, and nobody else may change
// its entries.
bool Trusted(const struct stat& st, const Owner& owner) {
    const bool trustedUser =
        st.st_uid == 0 || st.st_uid == ::geteuid() || (owner.known && st.st_uid == owner.uid);
    if (!trustedUser) return false;
    // In a sticky folder others may add entries, but not rename or remove those of another user,
    // so the write bits below do not matter.
    if ((st.st_mode & S_ISVTX) != 0) return true;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    // Group write passes only for root's group or the owner's own. With owner "1000:1000", a
    // folder of mode 0775 and group 1000 passes; with no known owner it is refused.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !(owner.known && st.st_gid == owner.gid)) return false;
    return true;
}

// The kernel's name for an open folder; the path it was reached by when
// /proc is not there.
std::filesystem::path RealPathOf(int fd, const std::filesystem::path& opened) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) break;
        // readlink cuts a long name short without an error, so a completely filled buffer may hold
        // only part of it. The size then doubles, 4096 to 8192 and so on, until there is room to
        // spare.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        buffer.resize(buffer.size() * 2);
    }
    return opened.lexically_normal();
}

// Why `name` in `folder` could not be opened as a folder: a link is told as
// such whatever openat said.
std::error_code OpenError(int folder, const std::string& name) {
    // Taken first, because the fstatat below may change errno.
    const std::error_code ec = LastError();
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
    return ec;
}

}  // namespace

struct HeldFolder::Impl {
    UniqueFd fd;
    std::filesystem::path real;
    bool created = false;
    uid_t owner = 0;
};

HeldFolder::HeldFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

// Walks down from a starting folder one part at a time, opening each relative to its parent's
// descriptor, so renaming or replacing a folder already passed cannot divert the rest of the walk.
// With `create`, missing folders are made on the way; with `checkTrust`, the starting folder and
// each one below it must pass Trusted. `failedAt` is filled only by failures of the walk itself,
// not when the path is refused beforehand.
std::optional<HeldFolder> HeldFolder::Open(std::u16string_view path, const HeldFolderOptions& options,
                                           std::error_code& ec, std::filesystem::path* failedAt) {
    const auto native = ToNative(path);
    if (!native || native->empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    std::filesystem::path at;
    // A drive path such as C:\x starts at that drive's folder; others start at the root or, when
    // relative, at the current folder.
    if (path.size() >= 2 && path[1] == u':' && !IsNativePath(path))
        at = DriveFolder(static_cast<char>(path[0]));
    else
        at = native->is_absolute() ? native->root_path() : std::filesystem::path(".");
    std::vector<std::string> parts;
    for (const auto& part : native->lexically_relative(at)) {
        const std::string& name = part.native();
        // A path that is the starting folder itself gives just "."; `parts` then stays empty and
        // the starting folder is the one held.
        if (name.empty() || name == ".") continue;
        // Going up would leave the chain of folders opened and checked so far, so "a/../b" is
        // refused, not shortened to "b".
        if (name == "..") {
            ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
        parts.push_back(name);
    }
    // `at` is captured by reference and grows with the walk: if b fails in /a/b/c, `failedAt`
    // receives /a/b.
    auto fail = [&](std::error_code error) {
        ec = error;
        if (failedAt != nullptr) *failedAt = at;
        return std::nullopt;
    };
    const Owner owner = ParseOwner(options.trustedOwner);
    // The drive's own folder may be a link (a drive pointed at a mounted
    // volume); below it nothing is followed.
    UniqueFd fd(RetryOnEintr([&] { return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd && errno == ENOENT && options.create) {
        // An emulated drive's folder is made on first use.
        std::error_code made;
        // `made` is not looked at; the open that follows tells whether the folder is there.
        std::filesystem::create_directories(at, made);
        fd = UniqueFd(RetryOnEintr([&] { return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    }
    if (!fd) return fail(LastError());
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return fail(LastError());
    if (options.checkTrust && !Trusted(st, owner)) return fail(std::make_error_code(std::errc::permission_denied));
    bool created = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        at /= part;
        const bool last = i + 1 == parts.size();
        UniqueFd next(RetryOnEintr([&] { return ::openat(fd.Get(), part.c_str(), kOpenFolderFlags); }));
        if (!next && errno == ENOENT && options.create) {
            // Only the last folder is made private; parents made on the way get 0755, less the
            // umask. EEXIST means someone else made it first: it is then opened and checked like
            // an existing one, and `created` stays false.
            if (::mkdirat(fd.Get(), part.c_str(), last ? 0700 : 0755) == 0)
                created = last;
            else if (errno != EEXIST)
                return fail(LastError());
            // The same flags apply to a folder just made, so a link put in its place meanwhile is
            // still refused.
            next = UniqueFd(RetryOnEintr([&] { return ::openat(fd.Get(), part.c_str(), kOpenFolderFlags); }));
        }
        if (!next) return fail(OpenError(fd.Get(), part));
        if (::fstat(next.Get(), &st) != 0) return fail(LastError());
        // The status comes from the open descriptor, so the folder checked is the one used for the
        // next step.
        if (options.checkTrust && !Trusted(st, owner))
            return fail(std::make_error_code(std::errc::permission_denied));
        fd = std::move(next);
    }
    auto impl = std::make_unique<Impl>();
    impl->real = RealPathOf(fd.Get(), at);
    impl->fd = std::move(fd);
    impl->created = created;
    // `st` still describes the last folder opened, which is the starting folder when there were no
    // parts.
    impl->owner = st.st_uid;
    ec.clear();
    return HeldFolder(std::move(impl));
}

const std::filesystem::path& HeldFolder::RealFolder() const { return impl_->real; }

bool HeldFolder::Created() const { return impl_->created; }

// The path given back works only while this object keeps its descriptor open and only within this
// process, since /proc/self is resolved by whoever uses it. Without /proc it falls back to the
// path recorded by Open. An empty name gives the folder itself.
std::filesystem::path HeldFolder::Child(const std::filesystem::path& name) const {
    // The kernel resolves the descriptor's name to the folder it holds, not
    // to whatever its path names now.
    std::filesystem::path through("/proc/self/fd/" + std::to_string(impl_->fd.Get()));
    std::error_code ec;
    if (!std::filesystem::is_directory(through, ec)) through = impl_->real;
    return name.empty() ? through : through / name;
}

bool HeldFolder::OwnedByEngineUser() const { return impl_->owner == ::geteuid(); }

namespace {

// The login name of `uid`, else "uid N".
std::string UserName(uid_t uid) {
    std::vector<char> buffer(4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 even when there is no such user and then leaves `found` null, hence
    // both checks. An entry too large for the buffer also ends as "uid N".
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

}  // namespace

std::string HeldFolder::OwnerName() const { return UserName(impl_->owner); }

std::string HeldFolder::PrivateOwners() { return UserName(::geteuid()) + " (the engine's user)"; }

// Asks for the owner and mode afresh instead of using what Open recorded. The mask includes the
// set-id and sticky bits, so 02700 is also brought to 0700, while a folder already at 0700 is left
// alone.
std::error_code HeldFolder::MakePrivate() const {
    struct stat st;
    if (::fstat(impl_->fd.Get(), &st) != 0) return LastError();
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    if ((st.st_mode & 07777) != 0700 && ::fchmod(impl_->fd.Get(), 0700) != 0) return LastError();
    return {};
}

// The flock lock belongs to this open descriptor: moving the FileLock hands it on, and closing the
// descriptor gives it up.
struct FileLock::Impl {
    UniqueFd fd;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

// Creates the file if it is missing and never changes its contents. O_NONBLOCK concerns the open
// alone; whether to wait for another holder is decided by `wait`, through LOCK_NB.
std::optional<FileLock> FileLock::Acquire(const std::filesystem::path& path, bool wait, std::error_code& ec) {
    UniqueFd fd(RetryOnEintr([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    }));
    if (!fd) {
        ec = errno == ELOOP ? std::make_error_code(std::errc::too_many_symbolic_link_levels) : LastError();
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) {
        ec = LastError();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                      : std::errc::operation_not_supported);
        return std::nullopt;
    }
    if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX | (wait ? 0 : LOCK_NB)); }) != 0) {
        // Without `wait`, a lock held elsewhere is reported as resource_unavailable_try_again, so
        // a caller can tell it from a real failure.
        ec = errno == EWOULDBLOCK ? std::make_error_code(std::errc::resource_unavailable_try_again) : LastError();
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(fd);
    ec.clear();
    return FileLock(std::move(impl));
}

}  // namespace Halvo::Platform
