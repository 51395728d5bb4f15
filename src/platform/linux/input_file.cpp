#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

struct InputFile::Impl {
    int fd = -1;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::~InputFile() { Close(); }
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::error_code InputFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    // Opening a FIFO, socket or device acts on it (a waiting writer is let
    // go, a watchdog is armed), and the path may be swapped for one at any
    // time. So the path is first taken with O_PATH, which opens nothing, and
    // only what it names is opened for reading, when it is a regular file:
    // through its /proc/self/fd link, so that the file checked is the file
    // opened.
    const int probe = OpenRetrying(path.c_str(), O_PATH | O_CLOEXEC);
    if (probe < 0) return LastError();
    struct stat st;
    if (::fstat(probe, &st) != 0) {
        const auto ec = LastError();
        ::close(probe);
        return ec;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(probe);
        return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                         : std::errc::operation_not_supported);
    }
    // O_NONBLOCK and O_NOCTTY guard the fallback below; they change nothing
    // for a regular file.
    constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const std::string self = "/proc/self/fd/" + std::to_string(probe);
    int fd = OpenRetrying(self.c_str(), kReadFlags);
    if (fd < 0 && errno == ENOENT) {
        // No /proc: open the path itself and make sure it is the same file.
        fd = OpenRetrying(path.c_str(), kReadFlags);
    }
    const auto openError = fd < 0 ? LastError() : std::error_code();
    ::close(probe);
    if (fd < 0) return openError;
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        const auto ec = LastError();
        ::close(fd);
        return ec;
    }
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        ::close(fd);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    impl_->fd = fd;
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->fd >= 0; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat st;
    if (::fstat(impl_->fd, &st) != 0) return LastError();
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

std::size_t InputFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!IsOpen()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    for (;;) {
        const ssize_t n = ::read(impl_->fd, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec = LastError();
        return 0;
    }
}

void InputFile::Close() {
    if (impl_ && impl_->fd >= 0) {
        ::close(impl_->fd);
        impl_->fd = -1;
    }
}

}  // namespace Halvo::Platform
