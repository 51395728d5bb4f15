#include "platform/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/linux/last_error.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::error_code Refusal(mode_t mode) {
    if (S_ISLNK(mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    return std::make_error_code(std::errc::operation_not_supported);
}

// Opens the regular file that `path` itself names with `flags`. The name is
// first taken with O_PATH | O_NOFOLLOW, which opens nothing (a FIFO's
// writer is not let go, a device is not touched) and takes a link as the
// link; only a regular file is then opened, through its /proc/self/fd entry
// so that the file checked is the file opened. On failure -1, with `ec`
// no_such_file_or_directory when nothing has the name.
int OpenRegular(const std::filesystem::path& path, int flags, std::error_code& ec) {
    ec.clear();
    const int probe = OpenRetrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (probe < 0) {
        ec = LastError();
        return -1;
    }
    struct stat st;
    if (::fstat(probe, &st) != 0) {
        ec = LastError();
        ::close(probe);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(probe);
        ec = Refusal(st.st_mode);
        return -1;
    }
    // O_NONBLOCK and O_NOCTTY guard the fallback; they change nothing for a
    // regular file.
    const int openFlags = flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const std::string self = "/proc/self/fd/" + std::to_string(probe);
    int fd = OpenRetrying(self.c_str(), openFlags);
    if (fd < 0 && errno == ENOENT) fd = OpenRetrying(path.c_str(), openFlags | O_NOFOLLOW);
    if (fd < 0) ec = LastError();
    ::close(probe);
    if (fd < 0) return -1;
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        ec = LastError();
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        ec = std::make_error_code(std::errc::operation_not_supported);
        return -1;
    }
    return fd;
}

}  // namespace

std::error_code ReadStateFile(const std::filesystem::path& path, std::size_t limit,
                              std::string& content) {
    content.clear();
    std::error_code ec;
    const int fd = OpenRegular(path, O_RDONLY, ec);
    if (fd < 0) return ec;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) <= limit)
        content.reserve(static_cast<std::size_t>(st.st_size));
    // Read in steps until the end, or one byte past the limit: a file that
    // grows while it is read cannot take more than the limit.
    char chunk[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = LastError();
            break;
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (ec) {
        content.clear();
        content.shrink_to_fit();
    }
    return ec;
}

struct AppendFile::Impl {
    int fd = -1;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() { Close(); }
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

std::error_code AppendFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    // A missing file is created exclusively (O_NOFOLLOW: a link put in its
    // place meanwhile is not followed either); one created by someone else
    // in between is taken like an existing file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        int fd = OpenRegular(path, O_WRONLY | O_APPEND, ec);
        if (fd < 0 && ec == std::errc::no_such_file_or_directory) {
            fd = OpenRetrying(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                              0666);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return LastError();
            }
        }
        if (fd < 0) return ec;
        impl_->fd = fd;
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

bool AppendFile::IsOpen() const { return impl_ && impl_->fd >= 0; }

std::error_code AppendFile::Append(std::string_view bytes) {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void AppendFile::Close() {
    if (impl_ && impl_->fd >= 0) {
        ::close(impl_->fd);
        impl_->fd = -1;
    }
}

}  // namespace Halvo::Platform
