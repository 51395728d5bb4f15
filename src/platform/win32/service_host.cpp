// The service control manager's side of a service: registration, start and
// stop requests, and the service's own entry point.
#include "platform/service_host.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

struct ScHandleClose {
    void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleClose>;

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::error_code ServiceError(DWORD error) {
    switch (error) {
        case ERROR_SERVICE_EXISTS:
        case ERROR_DUPLICATE_SERVICE_NAME:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_SERVICE_DOES_NOT_EXIST:
        case ERROR_SERVICE_MARKED_FOR_DELETE:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        default:
            return Win32::ErrorCode(error);
    }
}

std::error_code LastServiceError() { return ServiceError(::GetLastError()); }

ScHandle OpenManager(DWORD access, std::error_code& ec) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) ec = LastServiceError();
    return manager;
}

ScHandle OpenNamed(std::u16string_view name, DWORD access, std::error_code& ec) {
    const ScHandle manager = OpenManager(SC_MANAGER_CONNECT, ec);
    if (!manager) return {};
    ScHandle service(::OpenServiceW(manager.get(), Wide(name).c_str(), access));
    if (!service) ec = LastServiceError();
    return service;
}

// Waits until the service leaves `pending` (at most 30 s); its state then.
DWORD WaitWhile(SC_HANDLE service, DWORD pending, SERVICE_STATUS& status) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::QueryServiceStatus(service, &status) && status.dwCurrentState == pending &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status.dwCurrentState;
}

// The one service this process runs (RunAsService).
struct Running {
    std::wstring name;
    ServiceBody body;
    SERVICE_STATUS_HANDLE status = nullptr;
    Win32::Handle stop;  // set by a stop or shutdown request
    std::atomic<bool> shutdown{false};
    DWORD checkpoint = 0;
};
Running* running = nullptr;

void Report(DWORD state, DWORD exitCode = 0, DWORD waitHint = 0) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    s.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    s.dwServiceSpecificExitCode = exitCode;
    s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++running->checkpoint;
    s.dwWaitHint = waitHint;
    ::SetServiceStatus(running->status, &s);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            running->shutdown = control == SERVICE_CONTROL_SHUTDOWN;
            Report(SERVICE_STOP_PENDING, 0, 30000);
            ::SetEvent(running->stop.Get());
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    running->status = ::RegisterServiceCtrlHandlerExW(running->name.c_str(), Control, nullptr);
    if (running->status == nullptr) return;
    Report(SERVICE_START_PENDING, 0, 30000);
    int code = 1;
    try {
        code = running->body([] { Report(SERVICE_RUNNING); },
                             [] {
                                 ::WaitForSingleObject(running->stop.Get(), INFINITE);
                                 return std::string(running->shutdown ? "shutdown" : "stop");
                             });
    } catch (...) {
        // An escaping failure ends the service with a failure code.
    }
    Report(SERVICE_STOPPED, static_cast<DWORD>(code));
}

}  // namespace

std::u16string ThisProgramPath() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return std::u16string(buffer.begin(), buffer.begin() + n);
        if (buffer.size() > 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::error_code InstallService(const ServiceDefinition& service) {
    std::error_code ec;
    const ScHandle manager = OpenManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, ec);
    if (!manager) return ec;
    const std::wstring name = Wide(service.name);
    const std::wstring display = Wide(service.displayName);
    const std::wstring command = Wide(service.commandLine);
    // No account named: the local system account.
    const ScHandle created(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                            SERVICE_WIN32_OWN_PROCESS,
                                            service.automaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START,
                                            SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                                            nullptr, nullptr));
    if (!created) return LastServiceError();
    std::wstring description = Wide(service.description);
    SERVICE_DESCRIPTIONW text{description.data()};
    ::ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    return {};
}

std::error_code UninstallService(std::u16string_view name) {
    std::error_code ec;
    const ScHandle service = OpenNamed(name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, ec);
    if (!service) return ec;
    SERVICE_STATUS status{};
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        WaitWhile(service.get(), SERVICE_STOP_PENDING, status);
    if (!::DeleteService(service.get())) return LastServiceError();
    return {};
}

std::error_code StartInstalledService(std::u16string_view name) {
    std::error_code ec;
    const ScHandle service = OpenNamed(name, SERVICE_START | SERVICE_QUERY_STATUS, ec);
    if (!service) return ec;
    if (!::StartServiceW(service.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return LastServiceError();
    SERVICE_STATUS status{};
    const DWORD state = WaitWhile(service.get(), SERVICE_START_PENDING, status);
    if (state == SERVICE_RUNNING) return {};
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
        return {static_cast<int>(status.dwServiceSpecificExitCode), std::generic_category()};
    return Win32::ErrorCode(status.dwWin32ExitCode != 0 ? status.dwWin32ExitCode : ERROR_SERVICE_REQUEST_TIMEOUT);
}

std::error_code StopInstalledService(std::u16string_view name) {
    std::error_code ec;
    const ScHandle service = OpenNamed(name, SERVICE_STOP | SERVICE_QUERY_STATUS, ec);
    if (!service) return ec;
    SERVICE_STATUS status{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        if (::GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return {};
        return LastServiceError();
    }
    if (WaitWhile(service.get(), SERVICE_STOP_PENDING, status) != SERVICE_STOPPED)
        return Win32::ErrorCode(ERROR_SERVICE_REQUEST_TIMEOUT);
    return {};
}

std::error_code RunAsService(std::u16string_view name, ServiceBody run) {
    auto state = std::make_unique<Running>();
    state->name = Wide(name);
    state->body = std::move(run);
    state->stop.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->stop) return Win32::LastError();
    running = state.get();
    SERVICE_TABLE_ENTRYW table[] = {{state->name.data(), ServiceMain}, {nullptr, nullptr}};
    const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD error = ::GetLastError();
    running = nullptr;
    if (dispatched) return {};
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return std::make_error_code(std::errc::operation_not_supported);
    return Win32::ErrorCode(error);
}

}  // namespace Halvo::Platform
