// Handles to driver devices ("\\.\NAME").
#ifndef HALVO_PLATFORM_DEVICE_H_
#define HALVO_PLATFORM_DEVICE_H_

#include <memory>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// An open device, or the invalid handle. Closed on destruction. Not
// thread-safe: the owner opens and closes it.
class DeviceHandle {
public:
    DeviceHandle();
    ~DeviceHandle();
    DeviceHandle(DeviceHandle&&) noexcept;
    DeviceHandle& operator=(DeviceHandle&&) noexcept;
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    // Opens the device `path` ("\\.\Halvo") for reading and writing, closing
    // what the handle held before. `exclusive` is share mode 0: it fails
    // while any other handle to the device is open, and while it is held no
    // other open succeeds. Fails with no_such_file_or_directory for a
    // missing device, device_or_resource_busy while another handle keeps it
    // from being shared, invalid_argument for a path that is not a device
    // path ("\\.\NAME"), or the OS error; the handle is then invalid.
    [[nodiscard]] std::error_code Open(std::u16string_view path, bool exclusive);

    bool IsValid() const;
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_DEVICE_H_
