// Devices are files (or links to a driver's node) under <root>/dev; share
// mode 0 is an exclusive flock held for the handle's life.
#include "platform/device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"
#include "platform/path_syntax.h"
#include "platform/paths.h"

namespace Halvo::Platform {

struct DeviceHandle::Impl {
    Linux::UniqueFd fd;
};

DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;

std::error_code DeviceHandle::Open(std::u16string_view path, bool exclusive) {
    Close();
    if (!PathSyntax::StartsWithDevicePrefix(path)) return std::make_error_code(std::errc::invalid_argument);
    const auto native = ToNative(path);
    if (!native) return std::make_error_code(std::errc::invalid_argument);
    auto impl = std::make_unique<Impl>();
    // O_NONBLOCK so that a FIFO or a slow node cannot hold the caller; the
    // flag is cleared again once the device is open.
    impl->fd.Reset(Linux::RetryOnEintr(
        [&] { return ::open(native->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
    if (!impl->fd) return Linux::LastError();
    const int fd = impl->fd.Get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A shared lock for the other share modes, so that an exclusive open
    // and any other open exclude each other as on Windows.
    const int rc = Linux::RetryOnEintr([&] { return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB); });
    if (rc != 0) {
        // Held by another handle: what a sharing violation is on Windows.
        if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::device_or_resource_busy);
        return Linux::LastError();
    }
    impl_ = std::move(impl);
    return {};
}

bool DeviceHandle::IsValid() const { return impl_ != nullptr; }

void DeviceHandle::Close() { impl_.reset(); }

}  // namespace Halvo::Platform
