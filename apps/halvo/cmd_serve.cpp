// halvo serve
#include <iostream>
#include <string>
#include <system_error>

#include "cli.h"
#include "platform/message_pipe.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace HalvoCli {
namespace {

std::string ListenErrorText(std::error_code ec) {
    const std::string folder = Halvo::Platform::PipeFolder().string();
    if (ec == std::errc::operation_not_permitted)
        return "the pipe folder " + folder +
               " is not private (it must be a folder of this user's with mode 0700; set HALVO_PIPE_DIR "
               "to another folder, or remove this one)";
    if (ec == std::errc::not_a_directory)
        return "the pipe folder " + folder + " is not a folder (a link or a file in its place is not used)";
    if (ec == std::errc::file_exists) return "something that is not a socket has the socket's name";
    if (ec == std::errc::filename_too_long)
        return "the socket path is too long for a socket address (at most 107 bytes; set HALVO_PIPE_DIR to "
               "a shorter folder)";
    if (ec == std::errc::invalid_argument) return "the pipe name has no place on this machine";
    return ec.message() + " (in " + folder + ")";
}

// A real-time detection, one flushed line on stderr (where the journal
// reads it), also with --quiet and --json: an infection is never left out.
void OnRealtimeThreat(const halvo_char16_t* path, const char* virusName, int32_t severity,
                      void*) noexcept {
    try {
        std::cerr << Printable(ToUtf8(path)) << ": " << Printable(virusName) << " (severity " << severity
                  << ")" << std::endl;
    } catch (...) {
        // Nothing may be thrown back into the engine's thread.
    }
}

int RunServe(bool realtime) {
    Report report("serve");
    // Before the engine starts its threads, so that they inherit the mask
    // and the requests reach only the wait below.
    Halvo::Platform::BlockTerminationRequests();
    const auto socket = Halvo::Platform::ToNative(kPipeName);
    report.Doc()["pipe"] = ToUtf8(kPipeName.data());
    report.Doc()["socket"] = socket ? nlohmann::json(socket->string()) : nlohmann::json();
    report.Doc()["realtime"] = realtime;
    // Try the name first: the engine's server would otherwise retry in the
    // background for ever on a name it can never take. A live server holding
    // it is the one case to wait for; ours takes over once it ends.
    bool taken = false;
    {
        Halvo::Platform::MessagePipeServer trial;
        if (const auto ec = trial.Listen(kPipeName)) {
            if (ec != std::errc::device_or_resource_busy) {
                report.Error(socket ? socket->string() : "",
                             "cannot serve " + ToUtf8(kPipeName.data()) + ": " + ListenErrorText(ec));
                return report.Finish(kExitError);
            }
            taken = true;
        }
    }
    if (!StartEngine(&report)) return report.Finish(kExitError);
    if (realtime) HalvoEngine_SetRealtimeThreatCallback(OnRealtimeThreat, nullptr);
    if (realtime && !HalvoEngine_StartRealtimeProtection()) {
        HalvoEngine_SetRealtimeThreatCallback(nullptr, nullptr);
        report.Error("", "real-time protection could not start; the reason is in " + LogFileText());
        HalvoEngine_Shutdown();
        return report.Finish(kExitError);
    }
    // Said even with --quiet or --json: a server without signatures answers
    // every scan with an error, one watching nothing sees no change.
    HalvoEngine_GetWarnings(
        [](const char* text, void*) { std::cerr << "halvo: warning: " << Printable(text) << "\n"; }, nullptr);
    const bool talk = !Output().json && !Output().quiet;
    if (talk)
        std::cerr << "halvo: serving " << ToUtf8(kPipeName.data()) << " ("
                  << (socket ? socket->string() : std::string("no local path")) << ")"
                  << (realtime ? " with real-time protection" : "") << " until SIGINT or SIGTERM\n";
    if (taken && !Output().quiet)
        std::cerr << "halvo: another server holds the pipe; this one takes over once it ends\n";
    const std::string request = Halvo::Platform::WaitForTerminationRequest();
    if (talk) std::cerr << "halvo: " << request << " received, shutting down\n";
    HalvoEngine_SetRealtimeThreatCallback(nullptr, nullptr);
    HalvoEngine_Shutdown();
    report.Doc()["signal"] = request;
    return report.Finish(kExitClean);
}

}  // namespace

void AddServeCommands(CLI::App& app, int& exitCode) {
    auto realtime = std::make_shared<bool>(false);
    CLI::App* serve = app.add_subcommand(
        "serve", "Start the engine and serve the command pipe until SIGINT or SIGTERM");
    serve->add_flag("--realtime", *realtime, "Also run real-time protection");
    serve->footer(
        "Serves clients of the same user as the server, and root. With --realtime\n"
        "each detection is printed on stderr as `PATH: THREAT (severity N)`.\n"
        "With --json one\n"
        "document is printed when the server ends; keys: pipe, socket, realtime,\n"
        "signal.");
    AddOutputFlags(*serve, true);
    serve->callback([realtime, &exitCode] { exitCode = RunServe(*realtime); });
}

}  // namespace HalvoCli
