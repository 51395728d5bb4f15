#include "core/engine.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/engine_files.h"
#include "common/pipe_protocol.h"
#include "core/commands.h"
#include "detection/behavior_analyzer.h"
#include "detection/file_scanner.h"
#include "detection/heuristic_analyzer.h"
#include "detection/virus_database.h"
#include "infra/config.h"
#include "infra/logger.h"
#include "ipc/ipc_server.h"
#include "optimizer/system_optimizer.h"
#include "platform/engine_folder.h"
#include "platform/module_life.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "protection/network_protection.h"
#include "protection/quarantine_manager.h"
#include "protection/realtime_monitor.h"
#include "protection/realtime_scan_queue.h"
#include "protection/web_protection.h"
#include "reporting/report_manager.h"

namespace Halvo::Core {

using Infra::kCrit;
using Infra::kError;
using Infra::kInfo;
using Infra::kWarn;

namespace {

// Replaces `slot` with `next`: the new instance is stored first, the previous
// one destroyed afterwards.
template <typename T>
void Replace(std::unique_ptr<T>& slot, std::unique_ptr<T> next) {
    std::unique_ptr<T> previous = std::move(slot);
    slot = std::move(next);
    previous.reset();
}

// The shared form gives up only the slot's own reference: an old instance that someone else still
// holds lives on until that holder lets go.
template <typename T>
void Replace(std::shared_ptr<T>& slot, std::shared_ptr<T> next) {
    std::shared_ptr<T> previous = std::move(slot);
    slot = std::move(next);
    previous.reset();
}

// Both failures are thrown as filesystem_error, which Initialize catches and logs with its text. A
// folder that already exists is no error.
void CreateDirectories(std::u16string_view folder) {
    const auto native = Platform::ToNative(folder);
    if (!native)
        throw std::filesystem::filesystem_error(
            "create_directories", std::make_error_code(std::errc::no_such_file_or_directory));
    std::error_code ec;
    std::filesystem::create_directories(*native, ec);
    if (ec) throw std::filesystem::filesystem_error("create_directories", *native, ec);
}

}  // namespace

namespace {

// Ends the one engine when the module holding it is unloaded or the process
// ends: an orderly shutdown where its threads can still be joined, else (the
// process ends beneath it, see ProcessIsEnding) what can be saved without
// waiting, the rest left to the system.
struct EngineRelease {
    Engine* engine;
    ~EngineRelease() {
        if (Platform::ProcessIsEnding()) {
            engine->AbandonAtProcessEnd();
            return;
        }
        delete engine;
    }
};

}  // namespace

Engine& Engine::GetInstance() {
    // Never a static object itself: its destructor would join threads that
    // the system may have ended already.
    static Engine* const instance = new Engine();
    static const EngineRelease release{instance};
    return *instance;
}

void Engine::AbandonAtProcessEnd() {
    if (!initialized_) return;
    if (logger_) logger_->TryLog(kWarn, "Process ending without Shutdown; the engine's threads end with it");
    if (reportManager_) reportManager_->TrySaveHistory();
}

Engine::Engine() = default;

Engine::~Engine() {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        Shutdown();
    } catch (...) {
    }
}

void Engine::Log(int level, std::string_view message) {
    // Without a logger, as before the first Initialize and after a shutdown, the message is
    // dropped.
    if (logger_) logger_->Log(level, message);
}

bool Engine::ReopenLog() {
    if (!initialized_ || !logger_) return false;
    logger_->SetLogFile(Common::LogFile());
    if (!logger_->IsOpen()) return false;
    logger_->Log(kInfo, "Log file reopened");
    return true;
}

namespace {

// The log as a user finds it: its path on this machine.
std::string LogPathText() {
    const auto native = Platform::ToNative(Common::LogFile());
    return native ? native->string() : Platform::Utf16ToUtf8(Common::LogFile());
}

// Why the log could not be opened, for a user.
std::string LogOpenFailure(std::error_code ec) {
    const std::string log = LogPathText();
    // A link, a FIFO or a folder in the log's place is never opened.
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::operation_not_supported ||
        ec == std::errc::is_a_directory)
        return "its log " + log + " is not a regular file (a link, a FIFO or a folder is never used as the log)";
    return "it cannot create its log " + log + " (" + ec.message() +
           "; the engine keeps its files in C:\\ProgramData\\Halvo, which must be writable)";
}

}  // namespace

std::string Engine::StartError() {
    std::lock_guard<std::mutex> guard(lifecycleMutex_);
    return startError_;
}

Ipc::PipeProbe Engine::ProbePipe(std::string& reason) { return Ipc::IpcServer::Probe(Common::kPipeName, reason); }

bool Engine::Initialize(std::u16string_view configPath) {
    std::lock_guard<std::mutex> guard(lifecycleMutex_);
    if (initialized_) return true;
    startError_.clear();
    // The health record counts the threats found since this start.
    threatsDetected_.store(0);
    // From here until Shutdown the engine may run threads in this module: an
    // unload without Shutdown must leave it loaded.
    Platform::HoldThisModule();
    try {
        Replace(logger_, std::make_unique<Infra::Logger>());

        // The engine's folder first, so that what is made below inherits
        // its protection.
        if (const auto engineFolder = Platform::ToNative(Common::EngineFolder()))
            (void)Platform::CreateEngineFolder(*engineFolder);
        CreateDirectories(Common::LogFolder());
        logger_->SetLogFile(Common::LogFile());
        if (!logger_->IsOpen()) {
            startError_ = LogOpenFailure(logger_->OpenError());
            return false;
        }

        logger_->Log(kInfo, "=== HALVO Engine Starting ===");
        logger_->Log(kInfo, "Version: " HALVO_VERSION);

        auto config = std::make_unique<Infra::Config>();
        config->LoadDefaults();
        Replace(config_, std::move(config));
        const std::u16string path =
            configPath.empty() ? Common::ConfigFile() : std::u16string(configPath);
        // A configuration another user could have written is not believed.
        const auto configNative = Platform::ToNative(path);
        if (const auto foreign = configNative ? Platform::ForeignOwner(*configNative) : std::nullopt) {
            logger_->Log(kWarn, "Configuration " + Platform::Utf16UnitsToUtf8(path) + " is not used: " + *foreign);
            logger_->Log(kWarn, "Failed to load configuration, using defaults");
        } else if (!config_->Load(path)) {
            logger_->Log(kWarn, "Failed to load configuration, using defaults");
            config_->LoadDefaults();
        }
        logger_->Log(kInfo, "Configuration loaded");

        if (!InitializeComponents()) {
            logger_->Log(kError, "Failed to initialize components");
            if (startError_.empty()) startError_ = "a component could not be built; the reason is in " + LogPathText();
            return false;
        }
        initialized_ = true;
        logger_->Log(kInfo, "=== HALVO Engine Started Successfully ===");
        for (const std::string& line : std::exchange(startWarnings_, {})) logger_->Log(kWarn, line);
        return true;
    } catch (const std::exception& e) {
        if (logger_) logger_->Log(kCrit, std::string("Initialization failed: ") + e.what());
        startError_ = std::string("initialization failed: ") + e.what();
        return false;
    }
}

bool Engine::InitializeComponents() {
    startWarnings_ = LoadDatabaseAtStart();
    ReadUpdateSettings(startWarnings_);

    std::vector<std::string> problems;
    const Infra::ArchiveSettings archives = config_->GetArchiveSettings(&problems);
    for (const std::string& line : problems) logger_->Log(kWarn, line);
    Detection::Content::Limits inside;
    inside.enabled = archives.scanArchives;
    inside.maxTotalBytes = archives.maxTotalBytes;
    inside.maxMemberBytes = archives.maxMemberBytes;
    inside.maxDepth = archives.maxDepth;
    inside.maxMembers = archives.maxMembers;
    inside.maxRatio = archives.maxRatio;
    inside.timeLimitMs = archives.timeLimitMs;
    Replace(fileScanner_, std::make_unique<Detection::FileScanner>(virusDatabase_, inside));
    logger_->Log(kInfo, "File scanner initialized");

    Replace(heuristicAnalyzer_, std::make_unique<Detection::HeuristicAnalyzer>());
    logger_->Log(kInfo, "Heuristic analyzer initialized");

    Replace(behaviorAnalyzer_, std::make_unique<Detection::BehaviorAnalyzer>());
    logger_->Log(kInfo, "Behavior analyzer initialized");

    Replace(quarantineManager_, std::make_unique<Protection::QuarantineManager>());
    if (!quarantineManager_->Initialize(config_->GetQuarantineSettings())) {
        logger_->Log(kError, "Failed to initialize quarantine manager");
        const std::string why = quarantineManager_->InitializeFailure();
        logger_->Log(kError, "Quarantine folder not usable: " + why);
        startError_ = "the quarantine folder cannot be used: " + why;
        return false;
    }
    logger_->Log(kInfo, "Quarantine manager initialized");
    StartQuarantineExpiry();

    Replace(realtimeMonitor_, std::make_unique<Protection::RealtimeMonitor>());
    Replace(realtimeScans_, MakeRealtimeScanQueue());
    logger_->Log(kInfo, "Realtime monitor initialized");

    auto web = std::make_unique<Protection::WebProtection>();
    web->LoadLists();
    web->LoadDomainLists();
    Replace(webProtection_, std::move(web));

    auto network = std::make_unique<Protection::NetworkProtection>();
    network->LoadLists();
    Replace(networkProtection_, std::move(network));

    Replace(systemOptimizer_, std::make_unique<Optimizer::SystemOptimizer>());
    logger_->Log(kInfo, "System optimizer initialized");

    // The previous manager (kept since the last shutdown) saves first, so the
    // new one loads every entry it recorded instead of overwriting them.
    if (reportManager_) reportManager_->SaveHistory();
    Replace(reportManager_, std::make_unique<Reporting::ReportManager>(
                                [this](const std::string& message) { Log(kWarn, message); }));
    logger_->Log(kInfo, "Report manager initialized");

    Replace(ipcServer_, std::make_unique<Ipc::IpcServer>(
                            Common::kPipeName, Common::kMaxRequestBytes,
                            Ipc::ClientCommandHandler([this](const nlohmann::json& request,
                                                             const Ipc::ClientRights& client) {
                                return ProcessCommand(*this, request, &client);
                            })));
    ipcServer_->SetListenReport([this](const std::string& problem) {
        if (problem.empty())
            Log(kInfo, "IPC server took its pipe");
        else
            Log(kWarn, "IPC server: " + problem + "; trying again every second");
    });
    ipcServer_->Start();
    logger_->Log(kInfo, "IPC server started");
    StartAutoUpdate();
    return true;
}

void Engine::Shutdown() {
    std::lock_guard<std::mutex> guard(lifecycleMutex_);
    if (!initialized_) return;
    if (logger_) logger_->Log(kInfo, "=== HALVO Engine Shutting Down ===");
    ShutdownComponents();
    initialized_ = false;
    // Every thread has been joined: the module may go with the host's last
    // reference.
    Platform::ReleaseThisModule();
}

void Engine::ShutdownComponents() {
    // An automatic update under way ends at its next piece of transfer.
    StopAutoUpdate();
    // A running monitor stops first, then the command server: once its
    // thread has ended, no request can reach a component released below.
    StopRealtimeComponents();
    if (ipcServer_) {
        ipcServer_->Stop();
        ipcServer_.reset();
    }
    // A pipe request handled while the server was stopping may have started
    // protection again; nothing can restart it from here on.
    StopRealtimeComponents();
    realtimeMonitor_.reset();
    realtimeScans_.reset();
    quarantineManager_.reset();
    // The scanner's release waits for scans still running on it.
    fileScanner_.reset();
    // Its background compile logs no more: the log closes below.
    if (virusDatabase_) virusDatabase_->SetWarningHandler({});
    virusDatabase_.reset();
    config_.reset();
    // The history is kept for ReportHistory after shutdown and saved again
    // when it goes; saved here too, while a failure can still be logged.
    if (reportManager_) reportManager_->SaveHistory();
    if (logger_) {
        logger_->Close();
        logger_.reset();
    }
}

void Engine::SetProgressCallback(std::function<void(int)> callback) {
    {
        std::lock_guard<std::mutex> guard(progressMutex_);
        progressCallback_ = callback;
    }
    if (fileScanner_) fileScanner_->SetProgressCallback(std::move(callback));
}

std::vector<Reporting::ReportEntry> Engine::ReportHistory() {
    // Tests the manager and not initialized_, so the history remains readable after Shutdown.
    if (!reportManager_) return {};
    return reportManager_->Entries();
}

}  // namespace Halvo::Core
