// A program registered with the system's service manager and run by it:
// installing, removing, starting and stopping the service, and the service's
// own entry point.
#ifndef HALVO_PLATFORM_SERVICE_HOST_H_
#define HALVO_PLATFORM_SERVICE_HOST_H_

#include <functional>
#include <string>
#include <system_error>

namespace Halvo::Platform {

// What the service manager is told of a service.
struct ServiceDefinition {
    std::u16string name;         // "Halvo"
    std::u16string displayName;  // shown in the services console
    std::u16string description;
    // The command line the manager starts: the program's path (quoted, as
    // it may hold spaces) and its arguments.
    std::u16string commandLine;
    bool automaticStart = true;  // at boot, else on demand
};

// The service of this project run by the program at `programPath` (its
// arguments "service run"), started at boot as the local system account.
ServiceDefinition HalvoService(std::u16string_view programPath);

// The full path of the running program (empty when the system cannot tell).
std::u16string ThisProgramPath();

// Each of these fails with operation_not_supported where the system has no
// such service manager (Linux: a systemd unit does that work), with
// permission_denied without the administrator's rights, with
// no_such_file_or_directory when the service is not installed (file_exists
// when installing one that is), else the system's error.
std::error_code InstallService(const ServiceDefinition& service);
std::error_code UninstallService(std::u16string_view name);
// Asks the manager to start the service and waits (at most 30 s) until it
// runs, or has stopped again (then the error is the service's exit code as
// the system reports it).
std::error_code StartInstalledService(std::u16string_view name);
// Asks it to stop and waits (at most 30 s) until it has.
std::error_code StopInstalledService(std::u16string_view name);

// The service's entry point, for a process the manager started: connects
// to the manager (StartServiceCtrlDispatcherW) and calls `run` on the
// service's thread. `run` starts the work, calls `running` once it serves,
// and may then block on `waitForStop`, which returns "stop" or "shutdown"
// when the manager asks the service to end; `run`'s return value is the
// service's exit code (0 for a clean end). Returns once the service is
// reported stopped. operation_not_supported when this process was not
// started by a service manager (or where there is none).
using ServiceBody = std::function<int(const std::function<void()>& running,
                                      const std::function<std::string()>& waitForStop)>;
std::error_code RunAsService(std::u16string_view name, ServiceBody run);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_SERVICE_HOST_H_
