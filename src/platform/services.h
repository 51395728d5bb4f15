// The local service manager: opening it and changing a service's start type.
//
// Services are the keys below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services; opening the manager
// with full access needs administrator rights.
#ifndef HALVO_PLATFORM_SERVICES_H_
#define HALVO_PLATFORM_SERVICES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// Whether `name` may name a service: not empty, neither "." nor "..", and
// without "\\", "/" or NUL.
bool IsValidServiceName(std::u16string_view name);

// The Windows start types, with their registry values.
enum class ServiceStartType : std::uint32_t {
    kBoot = 0,
    kSystem = 1,
    kAutomatic = 2,
    kManual = 3,
    kDisabled = 4,
};

// An open service, allowed to change its configuration. Movable; closed on
// destruction. Used by one thread at a time.
class Service {
public:
    Service(Service&& other) noexcept;
    Service& operator=(Service&& other) noexcept;
    ~Service();

    // Sets the start type (the service's "Start" value). The OS error when
    // the value cannot be written; the old value then stays.
    [[nodiscard]] std::error_code SetStartType(ServiceStartType type);

private:
    friend class ServiceManager;
    struct Impl;
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The local service manager's default database, opened with full access.
// Movable; closed on destruction. Used by one thread at a time.
class ServiceManager {
public:
    // Fails with permission_denied (or the OS error of the access check, such
    // as no_such_file_or_directory when no services are registered) when the
    // process lacks administrator rights.
    static std::optional<ServiceManager> OpenWithFullAccess(std::error_code& ec);

    ServiceManager(ServiceManager&& other) noexcept;
    ServiceManager& operator=(ServiceManager&& other) noexcept;
    ~ServiceManager();

    // Opens the service `name` (matched ignoring case; see IsValidServiceName)
    // to change its configuration. Fails with no_such_file_or_directory when no such
    // service exists, invalid_argument for an empty name or one holding a
    // path separator.
    std::optional<Service> OpenForChange(std::u16string_view name, std::error_code& ec) const;

private:
    struct Impl;
    explicit ServiceManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_SERVICES_H_
