#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "platform/linux/last_error.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::RetryOnEintr;

struct InputFile::Impl {
    Linux::UniqueFd fd;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::~InputFile() { Close(); }
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::error_code InputFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (const auto ec = Linux::OpenRegularFile(path, O_RDONLY, true, impl_->fd)) return ec;
    ::posix_fadvise(impl_->fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->fd; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    struct stat st;
    if (::fstat(impl_->fd.Get(), &st) != 0) return LastError();
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
}

std::size_t InputFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!IsOpen()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    const ssize_t n = RetryOnEintr([&] { return ::read(impl_->fd.Get(), buffer, size); });
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = LastError();
    return 0;
}

void InputFile::Close() {
    if (impl_) impl_->fd.Reset();
}

}  // namespace Halvo::Platform
