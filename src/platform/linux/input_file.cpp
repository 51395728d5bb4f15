#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/linux/last_error.h"
#include "platform/linux/open_file_attributes.h"

namespace Halvo::Platform {
namespace {

using Posix::LastError;

// Larger files are read in several pieces; the kernel is told so.
constexpr off_t kSequentialHintBytes = 256 * 1024;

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
    std::uint64_t size = 0;  // when opened
    dev_t device = 0;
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
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", probe);
    int fd = OpenRetrying(self, kReadFlags);
    // The /proc link opens the very file the probe holds; only the fallback
    // (no /proc: the path itself, which may name something else by now)
    // needs to be checked again.
    bool checkAgain = false;
    if (fd < 0 && errno == ENOENT) {
        fd = OpenRetrying(path.c_str(), kReadFlags);
        checkAgain = true;
    }
    const auto openError = fd < 0 ? LastError() : std::error_code();
    ::close(probe);
    if (fd < 0) return openError;
    if (checkAgain) {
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
    }
    // Read-ahead only pays where more than one read is made.
    if (st.st_size > kSequentialHintBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    impl_->fd = fd;
    impl_->size = static_cast<std::uint64_t>(st.st_size);
    impl_->device = st.st_dev;
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->fd >= 0; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    size = impl_->size;
    return {};
}

std::error_code InputFile::Attributes(std::uint32_t& attributes) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    const auto bits = Posix::AttributesOfOpenFile(impl_->fd, impl_->device, ec);
    if (!bits) return ec ? ec : std::make_error_code(std::errc::io_error);
    attributes = *bits;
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
