// Halvo::Core::Engine, the one object through which the exports and the pipe
// commands reach the components.
#ifndef HALVO_CORE_ENGINE_H_
#define HALVO_CORE_ENGINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/health_record.h"
#include "detection/scan_result.h"
#include "infra/config.h"
#include "ipc/ipc_server.h"
#include "optimizer/optimization_result.h"
#include "protection/access_blocker.h"
#include "protection/quarantine_manager.h"
#include "platform/signing.h"
#include "reporting/report_entry.h"

namespace Halvo::Infra {
class Config;
class Logger;
}  // namespace Halvo::Infra
namespace Halvo::Detection {
class FileScanner;
class HeuristicAnalyzer;
class BehaviorAnalyzer;
class VirusDatabase;
}  // namespace Halvo::Detection
namespace Halvo::Protection {
class RealtimeMonitor;
class RealtimeScanQueue;
struct FolderAccess;
class WebProtection;
class NetworkProtection;
}  // namespace Halvo::Protection
namespace Halvo::Reporting {
class ReportManager;
}  // namespace Halvo::Reporting
namespace Halvo::Optimizer {
class SystemOptimizer;
}  // namespace Halvo::Optimizer
namespace Halvo::Ipc {
class IpcServer;
}  // namespace Halvo::Ipc

namespace Halvo::Core {

// Exactly one instance per process (GetInstance). Initialize and Shutdown are
// serialised by `lifecycleMutex_`; every other operation reads the component
// pointers without locking, so callers must not run Shutdown concurrently
// with them. Each component guards its own shared state.
class Engine {
public:
    static Engine& GetInstance();
    // Writes the matcher cache (Detection::MatcherCachePath) of the database
    // file at `path`, as an engine's load of it would in the background, and
    // waits for it: for a signature tool, so that the first start with a new
    // database neither compiles nor measures. Needs no running engine. True
    // when the cache is in place or this build keeps none; else false with
    // the reason.
    static bool PrepareMatcherCache(std::u16string_view path, std::string& reason);

    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Opens the log, loads the configuration (an empty path selects
    // CommonAppData\Halvo\config.json) and builds every component. True when
    // the engine is, or already was, initialised; false with the reason in
    // the log (where the log can be opened) and in StartError.
    bool Initialize(std::u16string_view configPath);
    // Why the last Initialize failed, for a user ("it cannot create its log
    // ..."); empty when it did not fail (or was never called).
    std::string StartError();
    // Tries to take the command pipe as the engine's server does when it
    // starts, and gives it up at once; needs no running engine. For
    // kUnusable, `reason` gets why.
    static Ipc::PipeProbe ProbePipe(std::string& reason);
    // Stops and releases the components; a no-op when not initialised.
    void Shutdown();
    bool IsInitialized() const { return initialized_; }
    // The process ends without Shutdown and its other threads are gone
    // already: logs so and saves the report history where their locks are
    // free at once, and waits for nothing.
    void AbandonAtProcessEnd();

    // Hands a progress callback to the file scanner; dropped when none exists.
    void SetProgressCallback(std::function<void(int)> callback);

    // Scan operations. Before Initialize they return the empty result.
    Detection::ScanResult ScanFile(std::u16string_view path, const Detection::ScanOptions& options = {});
    // A content held in memory, reported as the file `name` (as ScanFile).
    Detection::ScanResult ScanBuffer(std::string_view content, std::u16string_view name,
                                     const Detection::ScanOptions& options = {});
    // `options` say how the files of folders are checked (by default on the
    // calling thread alone); the result is the same whatever they say.
    Detection::ScanResult ScanDirectory(std::u16string_view path, bool recursive,
                                        const Detection::ScanOptions& options = {});
    Detection::ScanResult QuickScan(const Detection::ScanOptions& options = {});
    Detection::ScanResult FullScan(const Detection::ScanOptions& options = {});
    // A folder with its subfolders (as ScanDirectory) when `path` names one,
    // else a single file (as ScanFile). `folder`, when given, is told which.
    Detection::ScanResult ScanPath(std::u16string_view path,
                                   const Detection::ScanOptions& options = {}, bool* folder = nullptr);

    // Called for each infected file real-time protection finds, on its
    // worker thread, one call at a time; empty for none. Replacing it waits
    // for a call under way.
    using RealtimeThreatListener =
        std::function<void(const std::u16string& path, const std::string& threat, std::int32_t severity)>;
    void SetRealtimeThreatListener(RealtimeThreatListener listener);

    // The folders real-time protection watches from its next start on (each
    // with its subtree; Windows-form or native paths), in place of the
    // configuration's realtime.paths; empty: those, or the system folders.
    void SetRealtimePaths(std::vector<std::u16string> paths);
    // The folders running real-time protection watches; empty when off.
    std::vector<std::u16string> RealtimeWatchedFolders();
    // Whether real-time protection, from its next start on, also blocks the
    // opens and execs of infected files below its folders (Linux, with the
    // privilege), beside the configuration's realtime.block.
    void SetOnAccessBlocking(bool on);
    // True while on-access blocking runs.
    bool OnAccessBlocking();

    bool StartRealtimeProtection();
    bool StopRealtimeProtection();

    HealthRecord GetSystemHealth();
    // Fetches signed databases from the configured update server when one
    // is set with a trusted key (else only reloads the files on disk), then
    // reloads them; false with the reason logged when either fails, the
    // databases in use then unchanged.
    bool UpdateDatabase();
    // What the last update did, in words ("fetched sequence 5 from URL:
    // virus.db 1.0.2 -> 1.0.3"), empty before any.
    std::string LastUpdateText();
    // Closes halvo.log and opens it again (after it was rotated); false when
    // the engine is not running or the file cannot be opened.
    bool ReopenLog();
    // The loaded database's version, or nullopt when no database object
    // exists (read under the database's shared lock).
    std::optional<std::string> DatabaseVersion();
    // Why the engine can detect nothing ("no signatures are loaded: ..."),
    // or nullopt while it holds signatures or is not initialised.
    std::optional<std::string> MissingSignatures();
    // Whether a scan may run: with no signature loaded it would call every
    // file clean, so every scan the engine's users ask for (exports and
    // pipe) fails instead, with this reason (MissingSignatures). The first
    // refusal is logged (WARN); the next after signatures came back is
    // logged again.
    std::optional<std::string> RefuseScanWithoutSignatures();
    // Conditions that make the engine's answers less than they seem: no
    // signatures, real-time protection running without a watched folder.
    // Empty when all is well or the engine is not initialised.
    std::vector<std::string> Warnings();

    // One optimisation run: logged, and recorded in the report history when
    // it succeeds. Before Initialize it returns the empty result (success
    // false). Must not overlap another run.
    Optimizer::OptimizationResult OptimizeSystem();
    // Installs the progress callback of the optimiser that exists now (none
    // before the first Initialize); an empty callable removes it. A later
    // Initialize builds a new optimiser without one. Called on the run's
    // thread with a percentage and a message.
    void SetOptimizationProgressCallback(
        std::function<void(std::int32_t, const std::u16string&)> callback);

    // Quarantine. Each logs its outcome ("Quarantined: PATH" on success).
    // Moves the file `path` into the quarantine when a threat is detected in
    // it (its content as read for the move is checked), or also without one
    // when `force`. Not initialised: failure "the engine is not running".
    Protection::QuarantineOutcome QuarantineFile(std::u16string_view path, bool force);
    // The items, oldest first; empty when not initialised.
    std::vector<Protection::QuarantineEntry> QuarantineItems();
    // Writes item `id` back to `destination` (empty: where it was); an
    // existing file is replaced only when `overwrite`. With `as`, the
    // destination is written as that identity (see QuarantineManager).
    Protection::QuarantineOutcome RestoreQuarantined(std::string_view id, std::u16string_view destination,
                                                     bool overwrite, const Protection::ActingIdentity* as = nullptr);
    Protection::QuarantineOutcome DeleteQuarantined(std::string_view id);

    // A copy of the report history held in memory, details included; empty
    // without a report manager. For tests and diagnostics.
    std::vector<Reporting::ReportEntry> ReportHistory();

    // The engine's log, for components' callers in the engine itself.
    void Log(int level, std::string_view message);

private:
    bool InitializeComponents();
    void ShutdownComponents();
    // Notes that a scan operation finished having found `threats` infected
    // files: the health record's last-scan time and threat count.
    void RecordScanFinished(std::uint64_t threats);
    // The realtime monitor's threat handler: logs the path.
    void OnRealtimeThreat(const std::u16string& path, const std::string& reason);
    // Stops a running realtime monitor and its scans (shutdown step); no log
    // lines.
    void StopRealtimeComponents();
    // The backlog that scans the files real-time protection sees changing.
    std::unique_ptr<Protection::RealtimeScanQueue> MakeRealtimeScanQueue();
    // Scans one changed file for real-time protection, on the backlog's
    // worker: a regular file that passes the folder-scan filter; a detection
    // is counted and reported to the monitor's threat handler.
    void ScanChangedFile(const std::filesystem::path& native, const std::u16string& path);
    // Real-time protection is running and watches none of its folders.
    bool RealtimeWatchesNothing();
    std::string RealtimeWatchesNothingText();
    // Quarantines the file `native` that the engine names `path`, with its
    // log line.
    Protection::QuarantineOutcome QuarantineNative(const std::filesystem::path& native,
                                                   const std::u16string& path, bool force);
    // Removes the expired quarantine items now and starts their daily
    // removal (start-up step).
    void StartQuarantineExpiry();
    // ScanPath with options.databases: a scanner of its own over them.
    // `native`, when set, is the path as this system names it, found to be a
    // folder (`folder`) or a file.
    Detection::ScanResult ScanPathWithDatabases(std::u16string_view path, const std::filesystem::path* native,
                                                bool folder, const Detection::ScanOptions& options);
    // A folder scan with its two log lines; records nothing. `native`, when
    // set, is the folder as this system names it.
    Detection::ScanResult ScanFolderLogged(std::u16string_view path, bool recursive,
                                           const Detection::ScanOptions& options,
                                           const std::filesystem::path* native = nullptr);
    // A file scan with its log lines, recorded. `native`, when set, is the
    // file as this system names it, found there by the caller: opened
    // without a look first.
    Detection::ScanResult ScanFileLogged(std::u16string_view path, const std::filesystem::path* native,
                                         const Detection::ScanOptions& options);
    // Loads virus.db at start-up; returns the WARN lines to write once the
    // start-up lines are done (the file exists but cannot be used, it holds
    // no signatures, the matcher refused some).
    std::vector<std::string> LoadDatabaseAtStart();
    // The update settings read at start-up with the trusted keys; appends to
    // `warnings` the settings and key lines that cannot be used.
    void ReadUpdateSettings(std::vector<std::string>& warnings);
    // One fetch from the update server under `updateMutex_`: true when none
    // is configured, or it installed something or had nothing new (`changed`
    // tells which); false with `error`.
    bool FetchUpdate(bool& changed, std::string& error);
    // Reloads virus.db after checking it against the installed manifest;
    // false with `reason`.
    bool ReloadDatabase(std::string& reason);
    // Adds the "DatabaseUpdate" entry to the report history.
    void RecordDatabaseUpdate(const std::string& details);
    // The automatic updates' thread: started after the components when
    // update.autoUpdate is on and a server and key are set; stopped first.
    void StartAutoUpdate();
    void StopAutoUpdate();
    void AutoUpdateLoop();
    // Keeps, after a load of `path` (`error`: its reason when it failed), why
    // the engine holds no signatures, or clears it while it holds some.
    void NoteDatabaseState(std::u16string_view path, const std::string& error);

    std::unique_ptr<Infra::Config> config_;
    std::unique_ptr<Infra::Logger> logger_;
    std::unique_ptr<Detection::FileScanner> fileScanner_;
    std::unique_ptr<Detection::HeuristicAnalyzer> heuristicAnalyzer_;
    std::unique_ptr<Detection::BehaviorAnalyzer> behaviorAnalyzer_;
    // Shared with the file scanner, which reads it.
    std::shared_ptr<Detection::VirusDatabase> virusDatabase_;
    std::unique_ptr<Protection::RealtimeMonitor> realtimeMonitor_;
    // Built and released with the monitor; its worker runs while protection
    // is on.
    std::unique_ptr<Protection::RealtimeScanQueue> realtimeScans_;
    std::unique_ptr<Protection::WebProtection> webProtection_;
    std::unique_ptr<Protection::NetworkProtection> networkProtection_;
    std::unique_ptr<Protection::QuarantineManager> quarantineManager_;
    std::unique_ptr<Optimizer::SystemOptimizer> systemOptimizer_;
    std::unique_ptr<Reporting::ReportManager> reportManager_;
    // Last of the components, so destroyed (and stopped) first.
    std::unique_ptr<Ipc::IpcServer> ipcServer_;
    // Atomic: the command server's thread reads it while Initialize, which
    // started that thread, is still running.
    std::atomic<bool> initialized_{false};
    std::mutex lifecycleMutex_;
    // Serialises starting and stopping real-time protection (host threads
    // and the command server may ask at the same time).
    std::mutex realtimeMutex_;
    // Real-time protection quarantines what it detects (configuration
    // "realtime" "action" "quarantine"); read when protection starts.
    std::atomic<bool> realtimeQuarantine_{false};
    // The changed files real-time protection could not read, with why,
    // until a later scan reads them or they go; guarded by
    // `realtimeUnreadableMutex_`. At most kMaxUnreadableNoted are named.
    static constexpr std::size_t kMaxUnreadableNoted = 1000;
    std::map<std::filesystem::path, std::string> realtimeUnreadable_;
    std::size_t realtimeUnreadableMore_ = 0;
    std::mutex realtimeUnreadableMutex_;
    // The folders of the watched trees running protection cannot read, with
    // why (shown path, reason), until they can be or protection stops;
    // guarded by `realtimeUnreadableMutex_`. At most kMaxUnreadableNoted.
    std::map<std::filesystem::path, std::pair<std::u16string, std::string>> realtimeUnreadableFolders_;
    std::size_t realtimeUnreadableFoldersMore_ = 0;
    // The word of the monitor (on its watcher thread) or of a rescan (on the
    // backlog's worker) on a folder.
    void NoteRealtimeFolderAccess(const Protection::FolderAccess& access);
    // Whether the watched folder `folder` is there but could not be read.
    bool RealtimeFolderRefused(std::u16string_view folder);
    // Protection stopped: the folders it could not read are no one's worry.
    void ForgetRealtimeFolders();
    void NoteRealtimeUnread(const std::filesystem::path& native, const std::u16string& path, const std::string& why);
    void NoteRealtimeRead(const std::filesystem::path& native);
    // Starts on-access blocking on the watched folders when asked for
    // (under `realtimeMutex_`); logs why when it cannot.
    void StartOnAccessBlocking();
    // Guarded by `realtimeMutex_`.
    std::vector<std::u16string> realtimePaths_;
    bool blockRequested_ = false;
    std::unique_ptr<Protection::AccessBlocker> accessBlocker_;
    bool choseFolders_ = false;  // the watched folders are the user's choice
    std::mutex threatListenerMutex_;
    RealtimeThreatListener threatListener_;  // guarded by threatListenerMutex_

    // Why no signatures are loaded (empty while some are); guarded by
    // `databaseStateMutex_`, as scans read it on any thread.
    std::string databaseProblem_;
    // The progress callback last set, for scans with a scanner of their own.
    std::mutex progressMutex_;
    std::function<void(int)> progressCallback_;
    std::mutex databaseStateMutex_;
    // Whether a scan refused for want of signatures was logged since
    // signatures were last loaded.
    std::atomic<bool> refusalLogged_{false};
    // Signature updates. `updateMutex_` runs one update at a time and guards
    // `lastUpdate_`; the timer's state is guarded by `updateTimerMutex_`.
    std::string updateServer_;
    std::vector<Platform::EcdsaPublicKey> updateKeys_;
    Infra::UpdateSettings updateSettings_;
    std::mutex updateMutex_;
    std::string lastUpdate_;
    std::thread updateThread_;
    std::mutex updateTimerMutex_;
    std::condition_variable updateTimerWake_;
    std::atomic<bool> updateTimerStop_{false};

    // WARN lines of the component start-up, logged after the start-up lines.
    std::vector<std::string> startWarnings_;
    // Why the last Initialize failed; guarded by lifecycleMutex_.
    std::string startError_;

    // Health figures, updated by scans on any thread.
    std::atomic<std::int64_t> lastScanTicks_{0};
    std::atomic<std::uint64_t> threatsDetected_{0};
    // Changed files real-time protection gave up on, held open by others.
    std::atomic<std::uint64_t> heldGivenUp_{0};
};

}  // namespace Halvo::Core

#endif  // HALVO_CORE_ENGINE_H_
