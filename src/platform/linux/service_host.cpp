#include "platform/service_host.h"

#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace Halvo::Platform {

std::u16string ThisProgramPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return TryUtf8ToUtf16(self.string()).value_or(std::u16string());
}

// No service manager of this kind here: packaging/systemd/halvo.service runs
// `halvo serve --realtime` instead.
std::error_code InstallService(const ServiceDefinition&) {
    return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code UninstallService(std::u16string_view) {
    return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code StartInstalledService(std::u16string_view) {
    return std::make_error_code(std::errc::operation_not_supported);
}

std::error_code StopInstalledService(std::u16string_view) { return std::make_error_code(std::errc::operation_not_supported); }

std::error_code RunAsService(std::u16string_view, ServiceBody) {
    return std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace Halvo::Platform
