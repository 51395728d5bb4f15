// The service control manager.
#include "platform/services.h"

#include <memory>
#include <type_traits>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

// unique_ptr calls this only for a non-null handle, so a failed open leaves nothing to close.
struct ScHandleClose {
    void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

}  // namespace

struct Service::Impl {
    ScHandle service;
};

struct ServiceManager::Impl {
    ScHandle manager;
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&& other) noexcept = default;
Service& Service::operator=(Service&& other) noexcept = default;
Service::~Service() = default;

// Changes only the stored start type; SERVICE_NO_CHANGE and the null arguments keep every other
// setting, and the service is neither started nor stopped. The enum value is passed on as is, so
// the ServiceStartType values must equal the Win32 start type numbers.
std::error_code Service::SetStartType(ServiceStartType type) {
    if (!::ChangeServiceConfigW(impl_->service.get(), SERVICE_NO_CHANGE, static_cast<DWORD>(type),
                                SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr))
        return Win32::LastError();
    return {};
}

ServiceManager::ServiceManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceManager::ServiceManager(ServiceManager&& other) noexcept = default;
ServiceManager& ServiceManager::operator=(ServiceManager&& other) noexcept = default;
ServiceManager::~ServiceManager() = default;

// Connects to the local machine's active service database. Full access normally takes an elevated
// process; without it the open fails and ec carries the system's error.
std::optional<ServiceManager> ServiceManager::OpenWithFullAccess(std::error_code& ec) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    ec.clear();
    auto impl = std::make_unique<Impl>();
    impl->manager = std::move(manager);
    return ServiceManager(std::move(impl));
}

std::optional<Service> ServiceManager::OpenForChange(std::u16string_view name,
                                                     std::error_code& ec) const {
    if (!IsValidServiceName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    ScHandle service(::OpenServiceW(impl_->manager.get(), Win32::Wide(name).c_str(), SERVICE_CHANGE_CONFIG));
    if (!service) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    ec.clear();
    auto impl = std::make_unique<Service::Impl>();
    impl->service = std::move(service);
    return Service(std::move(impl));
}

}  // namespace Halvo::Platform
