// halvo serve
#include <iostream>
#include <cstdint>
#include <string>

#include "cli.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace HalvoCli {
namespace {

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
    char reason[512];
    const int32_t pipe = HalvoEngine_ProbePipe(reason, sizeof reason);
    if (pipe == HALVO_PIPE_UNUSABLE) {
        report.Error(socket ? socket->string() : "", "cannot serve " + ToUtf8(kPipeName.data()) + ": " + reason);
        return report.Finish(kExitError);
    }
    const bool taken = pipe == HALVO_PIPE_BUSY;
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
