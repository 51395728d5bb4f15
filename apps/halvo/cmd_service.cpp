// halvo service install|uninstall|start|stop|run: the engine as a Windows
// service, with real-time protection and the command pipe.
#include <iostream>
#include <memory>
#include <string>

#include "cli.h"
#include "platform/service_host.h"

namespace HalvoCli {
namespace {

using Halvo::Platform::HalvoService;

// Puts an error code into words for the user. The comparisons go through std::errc conditions, so
// a system-specific code matches when its category maps it to that condition; any other code falls
// through to the system's own message.
std::string Reason(std::error_code ec) {
    if (ec == std::errc::operation_not_supported)
        return "this system has no Windows service manager (on Linux, install packaging/systemd/halvo.service, "
               "which runs halvo serve --realtime)";
    if (ec == std::errc::permission_denied) return "the service manager refused: run this as an administrator";
    if (ec == std::errc::no_such_file_or_directory) return "the Halvo service is not installed";
    if (ec == std::errc::file_exists) return "the Halvo service is installed already";
    return ec.message();
}

// Handles the four managing actions and returns the exit status. The error code is the one result
// the branches share, so a single block below reports any failure.
int Manage(const std::string& action) {
    Report report("service " + action);
    // Only the name is taken from this object; install builds another one with the program's path.
    const std::u16string name = HalvoService(u"").name;
    std::error_code ec;
    if (action == "install") {
        const std::u16string program = Halvo::Platform::ThisProgramPath();
        if (program.empty()) {
            report.Error("", "the path of this program cannot be told");
            return report.Finish(kExitError);
        }
        // The path goes into the report whether or not the install succeeds, so a failure still
        // shows which program was meant.
        ec = Halvo::Platform::InstallService(HalvoService(program));
        report.Doc()["program"] = ToUtf8(program.c_str());
    } else if (action == "uninstall") {
        ec = Halvo::Platform::UninstallService(name);
    } else if (action == "start") {
        ec = Halvo::Platform::StartInstalledService(name);
    } else {
        // Every action not named above ends here as a stop. A new subcommand needs its own branch
        // before this one.
        ec = Halvo::Platform::StopInstalledService(name);
    }
    report.Doc()["service"] = "Halvo";
    if (ec) {
        report.Error("", "service " + action + ": " + Reason(ec));
        return report.Finish(kExitError);
    }
    if (!Output().json && !Output().quiet) std::cerr << "halvo: service Halvo: " << action << " done\n";
    return report.Finish(kExitClean);
}

// The service's entry point: the engine with real-time protection and the
// pipe, until the service manager asks it to stop (or the system shuts
// down). The engine's log records the start and the stop.
int RunService() {
    const std::error_code ec = Halvo::Platform::RunAsService(
        HalvoService(u"").name,
        [](const std::function<void()>& running, const std::function<std::string()>& waitForStop) {
            // With no report passed, StartEngine prints its reason to stderr. The early return
            // means running() is not called for an engine that did not start.
            if (!StartEngine()) return kExitError;
            // Without real-time protection the service still serves the
            // pipe; the engine's log says why it could not start.
            (void)HalvoEngine_StartRealtimeProtection();
            // Called only once the engine is up and protection has been tried; the thread then
            // blocks in waitForStop, and the engine is shut down after that returns.
            running();
            (void)waitForStop();
            HalvoEngine_Shutdown();
            return kExitClean;
        });
    if (!ec) return kExitClean;
    // The same code that Reason explains as a missing service manager means here that the process
    // was started by hand.
    std::cerr << "halvo: service run: "
              << (ec == std::errc::operation_not_supported
                      ? std::string("not started by the service manager (use `halvo service start`, or "
                                    "`halvo serve --realtime` in a console)")
                      : ec.message())
              << "\n";
    return kExitError;
}

}  // namespace

// Only registers the commands. The callbacks run later, inside the parse, and write through the
// reference, so exitCode must outlive the parse.
void AddServiceCommands(CLI::App& app, int& exitCode) {
    CLI::App* service = app.add_subcommand("service", "Install, remove, start or stop the Halvo Windows service");
    service->require_subcommand(1);
    for (const char* action : {"install", "uninstall", "start", "stop"}) {
        // An own string for each pass, which the callback below captures by value because it runs
        // after this loop has ended.
        const std::string name = action;
        const std::string help =
            name == "install"     ? "Register this program as the service Halvo (started at boot, as SYSTEM)"
            : name == "uninstall" ? "Stop and remove the service"
            : name == "start"     ? "Start the service and wait until it runs"
                                  : "Stop the service and wait until it has stopped";
        CLI::App* sub = service->add_subcommand(name, help);
        AddOutputFlags(*sub, true);
        sub->callback([name, &exitCode] { exitCode = Manage(name); });
    }
    CLI::App* run = service->add_subcommand("run", "The service's entry point (started by the service manager)");
    run->callback([&exitCode] { exitCode = RunService(); });
    service->footer(
        "The service runs the engine with real-time protection and the command\n"
        "pipe; its start and stop are in halvo.log. Managing it needs an\n"
        "administrator. Windows only: on Linux use packaging/systemd/halvo.service.");
}

}  // namespace HalvoCli
