/*
 * Reads regular files through a POSIX descriptor held in Impl. Open stores the descriptor only
 * once fstat has shown a regular file, so Size and Read never act on a FIFO or a folder; without a
 * descriptor both report bad_file_descriptor. A moved-from object has no Impl: it counts as closed
 * and can be opened again.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/last_error.h"

namespace Halvo::Platform {
namespace {

using Posix::LastError;

// A signal may interrupt the call before it opens anything, so EINTR means try again rather than
// failure.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

struct InputFile::Impl {
    // -1 stands for closed, since 0 is a valid descriptor.
    int fd = -1;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::~InputFile() { Close(); }
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::error_code InputFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it has no
    // effect on reads of regular files.
    const int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return LastError();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Taken before close, which may overwrite errno.
        const auto ec = LastError();
        ::close(fd);
        return ec;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                         : std::errc::operation_not_supported);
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
        // A count below `size` is a success too; 0 for a non-empty buffer, with `ec` clear, is the
        // end of the file.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec = LastError();
        return 0;
    }
}

void InputFile::Close() {
    if (impl_ && impl_->fd >= 0) {
        ::close(impl_->fd);
        // Keeps a second Close from closing a number the system has since given to another file.
        impl_->fd = -1;
    }
}

}  // namespace Halvo::Platform
