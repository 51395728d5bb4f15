// halvo serve
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "common/engine_files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/stream_socket.h"
#include "stream_service.h"

namespace HalvoCli {
namespace {

// How a console user ends the server.
#ifdef _WIN32
constexpr const char* kEndRequest = "Ctrl+C (or the console's closing)";
#else
constexpr const char* kEndRequest = "SIGINT or SIGTERM";
#endif

// A real-time detection, one flushed line on stderr (where the journal
// reads it), also with --quiet and --json: an infection is never left out.
void OnRealtimeThreat(const halvo_char16_t* path, const char* virusName, int32_t severity,
                      void*) noexcept {
    // ToUtf8 and Printable build strings, which can throw, and an exception leaving a noexcept
    // function would end the whole process. A detection that cannot be printed is dropped here
    // instead.
    try {
        std::cerr << Printable(ToUtf8(path)) << ": " << Printable(virusName) << " (severity " << severity
                  << ")" << std::endl;
    } catch (...) {
        // Nothing may be thrown back into the engine's thread.
    }
}

// What the command line sets of the stream settings (over config.json's).
struct StreamFlags {
    // An empty string, an empty list or a zero means the flag was not given, so the value from
    // config.json or the default stays in force.
    std::vector<std::string> listen;
    std::string group;
    std::string mode;
    unsigned workers = 0;
    unsigned maxConnections = 0;
    unsigned idleTimeout = 0;
    unsigned commandTimeout = 0;
    std::uint64_t maxStreamSize = 0;
};

// config.json's "stream" section, then the flags. False with the reason in
// `report`.
bool LoadStreamSettings(const StreamFlags& flags, StreamSettings& out, Report& report) {
    // hardware_concurrency may return 0 when the count is unknown, so the floor of 2 also covers
    // that case: 0 or 1 gives 2 workers, 8 gives 8. This is set first so that config.json and then
    // the flag can override it.
    out.server.workers = std::max(2u, std::thread::hardware_concurrency());
    const auto config = Halvo::Platform::ToNative(Halvo::Common::ConfigFile());
    // A path that cannot be converted or a file that cannot be opened is not an error; the
    // defaults and the flags are then used alone.
    if (config) {
        std::ifstream in(*config, std::ios::binary);
        if (in) {
            // The last argument turns exceptions off, so bad JSON comes back as a discarded value
            // to be tested rather than as a throw.
            const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
            if (doc.is_discarded()) {
                Report::Note("warning: " + config->string() +
                             " is not valid JSON; its \"stream\" settings are not used");
            } else if (doc.is_object() && doc.contains("stream")) {
                std::string why;
                // Unlike unparsable JSON, which only earns a warning, a section that parses but
                // holds unacceptable settings stops the server from starting.
                if (!ApplyStreamSection(doc["stream"], out, why)) {
                    report.Error(config->string(), "\"stream\" section: " + why);
                    return false;
                }
            }
        }
    }
    // The flags replace the configured list as a whole; addresses from the two sources are never
    // merged.
    if (!flags.listen.empty()) out.listen = flags.listen;
    if (!flags.group.empty()) out.socketGroup = flags.group;
    // ParseSocketMode runs only when the flag was given, because the && stops at an empty string;
    // otherwise the mode already in `out` is kept.
    if (!flags.mode.empty() && !ParseSocketMode(flags.mode, out.socketMode)) {
        report.Error("", "--stream-mode " + flags.mode + ": not an octal mode (0660)");
        return false;
    }
    // Zero can serve as "not given" for these numbers because the range checks in AddServeCommands
    // start at 1, so a user cannot ask for zero.
    if (flags.workers) out.server.workers = flags.workers;
    if (flags.maxConnections) out.server.maxConnections = flags.maxConnections;
    if (flags.idleTimeout) out.server.idleTimeout = std::chrono::seconds(flags.idleTimeout);
    if (flags.commandTimeout) out.server.commandTimeout = std::chrono::seconds(flags.commandTimeout);
    if (flags.maxStreamSize) out.server.maxStreamSize = flags.maxStreamSize;
    return true;
}

// Binds every address of `settings` on `server`; false with the reasons in
// `report`.
bool ListenAll(Halvo::Ipc::StreamServer& server, const StreamSettings& settings, Report& report,
               nlohmann::json& bound) {
    // One group and one mode apply to all the addresses; they cannot be set per socket.
    const Halvo::Platform::LocalSocketAccess access{settings.socketGroup, settings.socketMode};
    // The loop stops at the first address that fails, and those bound before it are not undone
    // here. The caller has to destroy the server when this returns false.
    for (const std::string& text : settings.listen) {
        Halvo::Platform::StreamAddress address;
        std::string why;
        if (!Halvo::Platform::ParseStreamAddress(text, address, why)) {
            report.Error(text, why);
            return false;
        }
#ifdef _WIN32
        if (address.kind == Halvo::Platform::StreamAddress::Kind::kUnix) {
            report.Error(text, "local sockets are not served on Windows; use tcp:127.0.0.1:PORT");
            return false;
        }
#endif
        // The error_code declared in the condition counts as true when it holds an error, so the
        // body is the failure path.
        if (const std::error_code error = server.Listen(address, access, why)) {
            // The reason is chosen from general to specific: the system's message, then the text
            // in `why` if there is any, then a plainer sentence for the two errors a user is most
            // likely to be able to act on.
            std::string reason = why.empty() ? error.message() : why;
            if (error == std::errc::address_in_use) reason = "another server is listening there";
            if (error == std::errc::file_exists) reason = "something that is not a socket has that name";
            report.Error(text, "cannot listen: " + reason);
            return false;
        }
        // Relies on Listen having appended its new listener, so that the last entry is the one for
        // this address.
        const auto& listener = *server.Listeners().back();
        std::string name = text;
        if (address.kind == Halvo::Platform::StreamAddress::Kind::kTcp) {
            name = "tcp:" + (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                   ":" + std::to_string(listener.Port());
            if (!listener.IsLoopbackOnly())
                std::cerr << "halvo: warning: " << name
                          << " is not a loopback address: anyone who can reach it can scan, and can name "
                             "files on this machine to be scanned\n";
        }
        bound.push_back(name);
    }
    return true;
}

// Runs the server from start to end on the calling thread and returns the exit code. Startup goes
// from cheap checks to things that need undoing: once StartEngine has succeeded, each way out
// destroys the stream server first and shuts the engine down after it, so no stream command can
// outlive the engine.
int RunServe(bool realtime, const StreamFlags& flags, const std::vector<std::string>& watch, bool block) {
    Report report("serve");
    // Before the engine starts its threads, so that they inherit the mask
    // and the requests reach only the wait below.
    Halvo::Platform::BlockTerminationRequests();
    Halvo::Platform::BlockReloadRequests();
    const auto socket = Halvo::Platform::ToNative(kPipeName);
    report.Doc()["pipe"] = ToUtf8(kPipeName.data());
    // A pipe name with no local path is reported as JSON null, so the key is present either way.
    report.Doc()["socket"] = socket ? nlohmann::json(socket->string()) : nlohmann::json();
    report.Doc()["realtime"] = realtime;
    report.Doc()["watch"] = watch;
    report.Doc()["block"] = block;
    // Try the name first: the engine's server would otherwise retry in the
    // background for ever on a name it can never take. A live server holding
    // it is the one case to wait for; ours takes over once it ends.
    char reason[512];
    const int32_t pipe = HalvoEngine_ProbePipe(reason, sizeof reason);
    if (pipe == HALVO_PIPE_UNUSABLE) {
        report.Error(socket ? socket->string() : "", "cannot serve " + ToUtf8(kPipeName.data()) + ": " + reason);
        return report.Finish(kExitError);
    }
    // A busy name does not stop the start; it is remembered for the notice printed once everything
    // runs.
    const bool taken = pipe == HALVO_PIPE_BUSY;
    StreamSettings streamSettings;
    // Read before the engine starts, so a bad setting can return at once with nothing to shut
    // down.
    if (!LoadStreamSettings(flags, streamSettings, report)) return report.Finish(kExitError);
    if (!StartEngine(&report)) return report.Finish(kExitError);
    // Declared outside the try block because the catch handler, the real-time failure path and the
    // normal shutdown all need to destroy it.
    std::unique_ptr<Halvo::Ipc::StreamServer> stream;
    nlohmann::json bound = nlohmann::json::array();
    try {
        stream = std::make_unique<Halvo::Ipc::StreamServer>(streamSettings.server, EngineStreamHandlers());
        if (!ListenAll(*stream, streamSettings, report, bound)) {
            stream.reset();
            HalvoEngine_Shutdown();
            return report.Finish(kExitError);
        }
        // Without an address nothing is started: the pipe alone is served.
        if (!streamSettings.listen.empty()) stream->Start();
    } catch (const std::exception& e) {
        report.Error("", std::string("the stream server could not start: ") + e.what());
        stream.reset();
        HalvoEngine_Shutdown();
        return report.Finish(kExitError);
    }
    // Installed before protection starts, so that the first detections are printed too.
    if (realtime) HalvoEngine_SetRealtimeThreatCallback(OnRealtimeThreat, nullptr);
    report.Doc()["stream"] = bound;
    if (realtime && !watch.empty()) {
        // Folders named on the command line replace realtime.paths.
        std::vector<std::u16string> wide;
        // All the strings are stored before any pointer is taken. Growing the vector can move its
        // elements, and a short string keeps its characters inside the object, so pointers
        // collected in this same loop could be left dangling.
        for (const std::string& folder : watch) wide.push_back(ToUtf16(folder));
        std::vector<const halvo_char16_t*> pointers;
        for (const std::u16string& folder : wide) pointers.push_back(reinterpret_cast<const halvo_char16_t*>(folder.c_str()));
        HalvoEngine_SetRealtimePaths(pointers.data(), pointers.size());
    }
    // Like the watched folders, blocking is set before StartRealtimeProtection is called.
    if (realtime && block) HalvoEngine_SetOnAccessBlocking(true);
    if (realtime && !HalvoEngine_StartRealtimeProtection()) {
        HalvoEngine_SetRealtimeThreatCallback(nullptr, nullptr);
        report.Error("", "real-time protection could not start; the reason is in " + LogFileText());
        stream.reset();
        HalvoEngine_Shutdown();
        return report.Finish(kExitError);
    }
    // Said even with --quiet or --json: a server without signatures answers
    // every scan with an error, one watching nothing sees no change.
    HalvoEngine_GetWarnings(
        [](const char* text, void*) { std::cerr << "halvo: warning: " << Printable(text) << "\n"; }, nullptr);
    // Governs the start and shutdown messages. The takeover notice and the SIGHUP result test only
    // --quiet, so they still reach stderr with --json.
    const bool talk = !Output().json && !Output().quiet;
    if (talk)
        std::cerr << "halvo: serving " << ToUtf8(kPipeName.data()) << " ("
                  << (socket ? socket->string() : std::string("no local path")) << ")"
                  << (realtime ? " with real-time protection" : "") << " until " << kEndRequest << "\n";
    if (talk)
        for (const auto& name : bound) std::cerr << "halvo: serving scans on " << name.get<std::string>() << "\n";
    if (taken && !Output().quiet)
        std::cerr << "halvo: another server holds the pipe; this one takes over once it ends\n";
    std::string request;
    // SIGHUP is handled and waited for again; any other request ends the loop and its name is kept
    // for the report. A failed reload or reopen is only reported, and the server goes on running.
    for (;;) {
        request = Halvo::Platform::WaitForServerRequest();
        if (request != "SIGHUP") break;
        // A hang-up reloads the signatures and reopens halvo.log (rotated).
        const bool reopened = HalvoEngine_ReopenLog();
        // Both results are stored before either is looked at, so a log that cannot be reopened
        // does not keep the signatures from being reloaded.
        const bool reloaded = HalvoEngine_UpdateDatabase();
        if (!Output().quiet)
            std::cerr << "halvo: SIGHUP received: "
                      << (reloaded ? "signatures reloaded" : "the signatures could not be reloaded (see the log)")
                      << (reopened ? "" : "; the log could not be reopened") << "\n";
    }
    if (talk) std::cerr << "halvo: " << request << " received, shutting down\n";
    // Reached with a stream server object in every case, even when no address was given and Start
    // was never called.
    stream->Stop();
    stream.reset();
    HalvoEngine_SetRealtimeThreatCallback(nullptr, nullptr);
    HalvoEngine_Shutdown();
    // Set only on this path, so a report from a failed start has no "signal" key.
    report.Doc()["signal"] = request;
    return report.Finish(kExitClean);
}

}  // namespace

// Only registers the subcommand; RunServe is called later, from the callback, when the parser
// meets "serve". `exitCode` is captured by reference and must therefore outlive the parsing.
void AddServeCommands(CLI::App& app, int& exitCode) {
    // The options keep references to these values and write to them during parsing, after this
    // function has returned. Shared pointers copied into the callback keep them alive until then;
    // plain locals would be gone.
    auto realtime = std::make_shared<bool>(false);
    auto watch = std::make_shared<std::vector<std::string>>();
    auto block = std::make_shared<bool>(false);
    auto flags = std::make_shared<StreamFlags>();
    CLI::App* serve = app.add_subcommand(
        "serve", std::string("Start the engine and serve the command pipe until ") + kEndRequest);
    serve->add_flag("--realtime", *realtime, "Also run real-time protection");
    // With needs, giving this option without --realtime is a parse error, so RunServe does not
    // have to report ignored folders.
    serve->add_option("--watch", *watch,
                      "A folder real-time protection watches, with its subfolders (repeatable; replaces "
                      "realtime.paths of config.json and the system folders)")
        ->needs("--realtime");
    serve->add_flag("--block", *block,
                    "Deny opens and execs of infected files in the watched folders before they happen (Linux, "
                    "as root; else files are scanned after they are written)")
        ->needs("--realtime");
    serve->add_option("--stream", flags->listen,
                      "Also serve scans on a stream socket: unix:PATH or tcp:HOST:PORT (repeatable; "
                      "replaces the \"listen\" list of config.json)");
    serve->add_option("--stream-group", flags->group, "Group of the local sockets' files");
    serve->add_option("--stream-mode", flags->mode, "Mode of the local sockets' files (octal; default 0660)");
    serve->add_option("--stream-workers", flags->workers, "Commands run at once (default: one per core)")
        ->check(CLI::Range(1, 1024));
    serve->add_option("--stream-max-connections", flags->maxConnections, "Clients connected at once (default 200)")
        ->check(CLI::Range(1, 65536));
    serve->add_option("--stream-idle-timeout", flags->idleTimeout,
                      "Seconds a client may wait before its next command (default 30)")
        ->check(CLI::Range(1, 86400));
    serve->add_option("--stream-command-timeout", flags->commandTimeout,
                      "Seconds a client may pause inside a command's data (default 30)")
        ->check(CLI::Range(1, 86400));
    // The upper limit is 4294967296 bytes, one more than 32 bits can hold, so both bounds and the
    // field are 64-bit; shifting a plain int by 32 would be undefined.
    serve->add_option("--stream-max-size", flags->maxStreamSize,
                      "Longest INSTREAM in bytes (default 104857600)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
    serve->footer(
        "The pipe serves clients of the same user as the server, and root; a\n"
        "stream socket serves whoever may connect to it (see doc/stream.md).\n"
        "SIGHUP reloads the signatures and reopens halvo.log. With --realtime\n"
        "each detection is printed on stderr as `PATH: THREAT (severity N)`.\n"
        "With --json one\n"
        "document is printed when the server ends; keys: pipe, socket, realtime,\n"
        "watch, block, stream, signal.");
    AddOutputFlags(*serve, true);
    // The pointers are captured by value, which shares ownership, and are read only when the
    // callback runs, so RunServe sees the parsed values. The call does not return until the server
    // has ended or failed to start.
    serve->callback(
        [realtime, flags, watch, block, &exitCode] { exitCode = RunServe(*realtime, *flags, *watch, *block); });
}

}  // namespace HalvoCli
