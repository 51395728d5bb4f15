// Devices are files (or links to a driver's node) under <root>/dev; share
// mode 0 is an exclusive flock held for the handle's life.
#include "platform/device.h"
#include "platform/linux/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace Halvo::Platform {

struct DeviceHandle::Impl {
    int fd = -1;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;

DeviceHandle DeviceHandle::Open(std::u16string_view path, bool exclusive) {
    DeviceHandle handle;
    if (path.size() < 4 || !(path.substr(0, 4) == u"\\\\.\\" || path.substr(0, 4) == u"//./"))
        return handle;
    const auto native = ToNative(path);
    if (!native) return handle;
    auto impl = std::make_unique<Impl>();
    // O_NONBLOCK so that a FIFO or a slow node cannot hold the caller; the
    // flag is cleared again once the device is open.
    do {
        impl->fd = ::open(native->c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (impl->fd < 0 && errno == EINTR);
    if (impl->fd < 0) return handle;
    const int flags = ::fcntl(impl->fd, F_GETFL);
    if (flags >= 0) ::fcntl(impl->fd, F_SETFL, flags & ~O_NONBLOCK);
    // A shared lock for the other share modes, so that an exclusive open
    // and any other open exclude each other as on Windows.
    int rc;
    do {
        rc = ::flock(impl->fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return handle;  // busy
    handle.impl_ = std::move(impl);
    return handle;
}

bool DeviceHandle::IsValid() const { return impl_ != nullptr; }

void DeviceHandle::Close() { impl_.reset(); }

}  // namespace Halvo::Platform
