/*
 * Reads a regular file from start to end through one descriptor kept in a private Impl. Open
 * records the size and device along with the descriptor, and the queries answer from these without
 * looking the path up again. Read advances the descriptor's own offset, so successive calls walk
 * through the file. Without an open descriptor, the queries and Read report bad_file_descriptor.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/open_file_attributes.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::RetryOnEintr;

// Larger files are read in several pieces; the kernel is told so.
constexpr off_t kSequentialHintBytes = 256 * 1024;

struct InputFile::Impl {
    Linux::UniqueFd fd;
    std::uint64_t size = 0;  // when opened
    dev_t device = 0;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::~InputFile() { Close(); }
// Moving leaves the source with a null impl_, which is why IsOpen and Close test it and Open makes
// a new one.
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::error_code InputFile::Open(const std::filesystem::path& path) {
    // The former file is given up even when opening the new one fails.
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    struct stat st;
    if (const auto ec = Linux::OpenRegularFile(path, O_RDONLY, true, impl_->fd, &st)) return ec;
    // Read-ahead only pays where more than one read is made.
    if (st.st_size > kSequentialHintBytes) ::posix_fadvise(impl_->fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    impl_->size = static_cast<std::uint64_t>(st.st_size);
    impl_->device = st.st_dev;
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->fd; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    size = impl_->size;
    return {};
}

std::error_code InputFile::Attributes(std::uint32_t& attributes) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    const auto bits = Linux::AttributesOfOpenFile(impl_->fd.Get(), impl_->device, ec);
    // A missing result without an error code must still become an error, as an empty code would
    // read as success.
    if (!bits) return ec ? ec : std::make_error_code(std::errc::io_error);
    attributes = *bits;
    return {};
}

// Makes one read, repeated only when a signal interrupts it. It may give fewer bytes than asked
// for; 0 means the end of the file, while nullopt means failure with the reason in ec.
std::optional<std::size_t> InputFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    if (!IsOpen()) {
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

void InputFile::Close() {
    if (impl_) impl_->fd.Reset();
}

}  // namespace Halvo::Platform
