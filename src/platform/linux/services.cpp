// The service manager as keys of the emulated registry.
#include "platform/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace Halvo::Platform {
namespace {

// Relative to the local machine hive; both the access check and each service's subkey are built
// from it.
constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

}  // namespace

struct Service::Impl {
    RegistryKey key;
};

// Empty because the manager holds no resource: an instance only shows that the access check passed
// when it was opened.
struct ServiceManager::Impl {};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&& other) noexcept = default;
Service& Service::operator=(Service&& other) noexcept = default;
Service::~Service() = default;

// Stores the enumerator's number as the dword "Start", so those numbers are part of the stored
// format and must not be renumbered.
std::error_code Service::SetStartType(ServiceStartType type) {
    return impl_->key.SetDword(u"Start", static_cast<std::uint32_t>(type));
}

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceManager::ServiceManager(ServiceManager&& other) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&& other) noexcept = default;
ServiceManager::~ServiceManager() = default;

// Needs write and search permission on the services folder itself. A missing folder fails here
// too, as nothing is created.
std::optional<ServiceManager> ServiceManager::OpenWithFullAccess(std::error_code& ec) {
    const auto folder = ResolveCaseInsensitive(RegistryFolder(RegistryHiveName(RegistryHive::kLocalMachine)),
                                               kServicesKey);
    // The effective ids decide, as they decide every later write.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        ec = Linux::LastError();
        return std::nullopt;
    }
    ec.clear();
    return ServiceManager(std::make_unique<Impl>());
}

std::optional<Service> ServiceManager::OpenForChange(std::u16string_view name,
                                                     std::error_code& ec) const {
    if (!IsValidServiceName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::u16string subkey(kServicesKey);
    subkey += u'\\';
    subkey += name;
    auto key = RegistryKey::Open(RegistryHive::kLocalMachine, subkey, ec);
    if (!key) return std::nullopt;
    return Service(std::make_unique<Service::Impl>(Service::Impl{std::move(*key)}));
}

}  // namespace Halvo::Platform
