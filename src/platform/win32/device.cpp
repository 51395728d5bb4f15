// Driver devices opened with CreateFileW; share mode 0 for an exclusive
// handle.
#include "platform/device.h"

#include "platform/path_syntax.h"
#include "platform/paths.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

// Exists only while a device is open, so a non-null impl_ is all that IsValid has to test.
struct DeviceHandle::Impl {
    Win32::Handle handle;
};

// Defaulted here rather than in the header because destroying impl_ needs the complete Impl.
DeviceHandle::DeviceHandle() = default;
DeviceHandle::~DeviceHandle() = default;
DeviceHandle::DeviceHandle(DeviceHandle&&) noexcept = default;
DeviceHandle& DeviceHandle::operator=(DeviceHandle&&) noexcept = default;

std::error_code DeviceHandle::Open(std::u16string_view path, bool exclusive) {
    Close();
    if (!PathSyntax::StartsWithDevicePrefix(path)) return std::make_error_code(std::errc::invalid_argument);
    const auto native = ToNative(path);
    if (!native) return std::make_error_code(std::errc::invalid_argument);
    const DWORD share = exclusive ? 0 : (FILE_SHARE_READ | FILE_SHARE_WRITE);
    Win32::Handle h(::CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return Win32::LastError();
    impl_ = std::make_unique<Impl>();
    impl_->handle = std::move(h);
    return {};
}

bool DeviceHandle::IsValid() const { return impl_ != nullptr; }

void DeviceHandle::Close() { impl_.reset(); }

}  // namespace Halvo::Platform
