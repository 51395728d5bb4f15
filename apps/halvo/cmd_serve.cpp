// halvo serve
#include <iostream>

#include "cli.h"
#include "platform/message_pipe.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace HalvoCli {
namespace {

int RunServe(bool realtime) {
    // Before the engine starts its threads, so that they inherit the mask
    // and the requests reach only the wait below.
    Halvo::Platform::BlockTerminationRequests();
    // A live server answers a connection; ours would wait for it to end.
    Halvo::Platform::MessagePipeClient probe;
    const bool taken = !probe.Connect(kPipeName);
    probe.Close();
    if (!StartEngine()) return kExitError;
    if (realtime && !HalvoEngine_StartRealtimeProtection()) {
        std::cerr << "halvo: real-time protection could not start; see halvo.log\n";
        HalvoEngine_Shutdown();
        return kExitError;
    }
    const auto socket = Halvo::Platform::ToNative(kPipeName);
    std::cerr << "halvo: serving " << ToUtf8(kPipeName.data()) << " ("
              << (socket ? socket->string() : std::string("no local path")) << ")"
              << (realtime ? " with real-time protection" : "") << " until SIGINT or SIGTERM\n";
    if (taken)
        std::cerr << "halvo: another server holds the pipe; this one takes over once it ends\n";
    const std::string request = Halvo::Platform::WaitForTerminationRequest();
    std::cerr << "halvo: " << request << " received, shutting down\n";
    HalvoEngine_Shutdown();
    return kExitClean;
}

}  // namespace

void AddServeCommands(CLI::App& app, int& exitCode) {
    auto realtime = std::make_shared<bool>(false);
    CLI::App* serve = app.add_subcommand(
        "serve", "Start the engine and serve the command pipe until SIGINT or SIGTERM");
    serve->add_flag("--realtime", *realtime, "Also run real-time protection");
    serve->callback([realtime, &exitCode] { exitCode = RunServe(*realtime); });
}

}  // namespace HalvoCli
