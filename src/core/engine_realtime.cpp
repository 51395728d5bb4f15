// Real-time protection control, and the scans of files that change while it
// is on.
#include "core/engine.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "detection/file_scanner.h"
#include "infra/config.h"
#include "infra/logger.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "protection/realtime_monitor.h"
#include "protection/realtime_scan_queue.h"

namespace Halvo::Core {

using Infra::kError;
using Infra::kInfo;
using Infra::kWarn;

namespace {

// The configuration's "realtime" section; an empty object when there is
// none or it is not an object.
nlohmann::json RealtimeSection(Infra::Config* config) {
    if (config == nullptr) return nlohmann::json::object();
    nlohmann::json document = config->Document();
    if (!document.is_object()) return nlohmann::json::object();
    const auto realtime = document.find("realtime");
    if (realtime == document.end() || !realtime->is_object()) return nlohmann::json::object();
    return std::move(*realtime);
}

// The texts of the configuration's "realtime" "exclusions" array. Entries
// that are not strings, not valid UTF-8 or empty (which would exclude every
// path) are left out.
std::vector<std::u16string> ConfiguredExclusions(const nlohmann::json& realtime) {
    std::vector<std::u16string> out;
    const auto exclusions = realtime.find("exclusions");
    if (exclusions == realtime.end() || !exclusions->is_array()) return out;
    for (const nlohmann::json& entry : *exclusions) {
        if (!entry.is_string()) continue;
        auto text = Platform::TryUtf8ToUtf16(entry.get_ref<const std::string&>());
        if (text && !text->empty()) out.push_back(std::move(*text));
    }
    return out;
}

// The configuration's "realtime" "paths": the folders real-time protection
// watches instead of the system folders. Entries that are not strings, not
// valid UTF-8 or empty are named in `ignored`.
std::vector<std::u16string> ConfiguredPaths(const nlohmann::json& realtime, std::vector<std::string>& ignored) {
    std::vector<std::u16string> out;
    const auto paths = realtime.find("paths");
    if (paths == realtime.end()) return out;
    if (!paths->is_array()) {
        ignored.push_back("realtime.paths is not a list");
        return out;
    }
    for (const nlohmann::json& entry : *paths) {
        std::optional<std::u16string> text;
        if (entry.is_string()) text = Platform::TryUtf8ToUtf16(entry.get_ref<const std::string&>());
        if (text && !text->empty())
            out.push_back(std::move(*text));
        else
            ignored.push_back("realtime.paths entry " + entry.dump() + " is not a path");
    }
    return out;
}

// A boolean of the "realtime" section; `fallback` when absent or not a
// boolean.
bool RealtimeFlag(const nlohmann::json& realtime, const char* key, bool fallback) {
    const auto value = realtime.find(key);
    return value != realtime.end() && value->is_boolean() ? value->get<bool>() : fallback;
}

// The non-empty texts of a list of the "realtime" section.
std::vector<std::string> RealtimeTexts(const nlohmann::json& realtime, const char* key) {
    std::vector<std::string> out;
    const auto list = realtime.find(key);
    if (list == realtime.end() || !list->is_array()) return out;
    for (const nlohmann::json& entry : *list)
        if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) out.push_back(entry.get<std::string>());
    return out;
}

// Said when real-time protection runs without a single watched folder.
std::string NoWatchedFolderText(const std::vector<std::u16string>& folders) {
    std::string text = "Realtime protection watches none of its folders (";
    for (std::size_t i = 0; i < folders.size(); ++i)
        text += (i == 0 ? "" : ", ") + Platform::Utf16UnitsToUtf8(folders[i]);
    return text + "): none exists or can be watched, so no file change is scanned";
}

// Whether the "realtime" "action" is "quarantine" (else detections are only
// logged).
bool ConfiguredQuarantineAction(const nlohmann::json& realtime) {
    const auto action = realtime.find("action");
    return action != realtime.end() && action->is_string() && *action == "quarantine";
}

}  // namespace

bool Engine::RealtimeFolderRefused(std::u16string_view folder) {
    const auto native = Platform::ToNative(folder);
    std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
    return native && realtimeUnreadableFolders_.contains(*native);
}

void Engine::ForgetRealtimeFolders() {
    std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
    realtimeUnreadableFolders_.clear();
    realtimeUnreadableFoldersMore_ = 0;
}

bool Engine::RealtimeWatchesNothing() {
    return initialized_ && realtimeMonitor_ && realtimeMonitor_->WatchesNothing();
}

std::string Engine::RealtimeWatchesNothingText() {
    return NoWatchedFolderText(realtimeMonitor_ ? realtimeMonitor_->WatchedDirectories() : std::vector<std::u16string>{});
}

void Engine::SetOnAccessBlocking(bool on) {
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    blockRequested_ = on;
}

bool Engine::OnAccessBlocking() { return initialized_ && accessBlocker_ && accessBlocker_->IsRunning(); }

void Engine::StartOnAccessBlocking() {
    const nlohmann::json realtime = RealtimeSection(config_.get());
    if (!blockRequested_ && !RealtimeFlag(realtime, "block", false)) return;
    Protection::AccessBlockerSettings settings;
    for (const std::u16string& folder : realtimeMonitor_->WatchedFolders())
        if (const auto native = Platform::ToNative(folder)) settings.folders.push_back(*native);
    settings.opens = RealtimeFlag(realtime, "scanOnAccess", true);
    settings.execs = RealtimeFlag(realtime, "scanOnExecute", true);
    settings.excludedPaths = RealtimeTexts(realtime, "exclusions");
    for (const std::string& program : RealtimeTexts(realtime, "excludePrograms"))
        settings.excludedPrograms.emplace_back(program);
    const auto timeout = realtime.find("blockTimeout");
    if (timeout != realtime.end() && timeout->is_number() && timeout->get<double>() > 0 &&
        timeout->get<double>() <= 600)
        settings.scanTimeout = std::chrono::milliseconds(static_cast<long long>(timeout->get<double>() * 1000));
    if (settings.folders.empty() || (!settings.opens && !settings.execs)) {
        Log(kWarn, "On-access blocking is off: no watched folder, or neither scanOnAccess nor scanOnExecute is set");
        return;
    }
    auto blocker = std::make_unique<Protection::AccessBlocker>(
        [this](const std::filesystem::path& path, std::uint64_t size, const Protection::AccessReader& read) {
            Protection::AccessVerdict verdict;
            Detection::FileScanner* scanner = fileScanner_.get();
            if (scanner == nullptr) return verdict;
            std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(size, Detection::FileScanner::kMaxReadBytes)), '\0');
            std::size_t done = 0;
            while (done < content.size()) {
                std::error_code ec;
                const auto n = read(done, content.data() + done, content.size() - done, ec);
                if (!n || *n == 0) break;
                done += *n;
            }
            content.resize(done);
            if (content.empty()) return verdict;
            const Detection::ScanResult result = scanner->ScanBytes(content, Platform::NativeToWide(path));
            verdict.infected = result.infected;
            verdict.threat = result.virusName;
            return verdict;
        },
        [this](const std::filesystem::path& path, const Protection::AccessVerdict& verdict, bool timedOut) {
            const std::u16string wide = Platform::NativeToWide(path);
            if (timedOut) {
                Log(kWarn, "Realtime scan took too long, access allowed: " + Platform::Utf16UnitsToUtf8(wide));
                return;
            }
            Log(kWarn, "Realtime threat blocked: " + Platform::Utf16UnitsToUtf8(wide) + " (" + verdict.threat + ")");
            threatsDetected_.fetch_add(1);
            {
                std::lock_guard<std::mutex> guard(threatListenerMutex_);
                if (threatListener_) {
                    try {
                        threatListener_(wide, verdict.threat, Detection::FileScanner::ClassifyThreat(verdict.threat));
                    } catch (...) {
                    }
                }
            }
            if (realtimeQuarantine_ && quarantineManager_) QuarantineNative(path, wide, false);
        });
    blocker->SetMountNotice([this](const std::filesystem::path& mount, const std::error_code& error) {
        const std::string path = Platform::Utf16UnitsToUtf8(Platform::NativeToWide(mount));
        if (error)
            Log(kWarn, "On-access blocking cannot cover the mount " + path + ": " + error.message() +
                           "; opens of its files are not held");
        else
            Log(kInfo, "On-access blocking covers the new mount " + path);
    });
    std::string what;
    if (const std::error_code ec = blocker->Start(settings, what)) {
        const std::string why = ec == std::errc::operation_not_permitted
                                    ? "it needs root (CAP_SYS_ADMIN)"
                                    : ec == std::errc::function_not_supported
                                          ? "this system has no permission events (Linux fanotify) for it"
                                          : ec.message();
        Log(kWarn, "On-access blocking is off: " + what + ": " + why + "; files are scanned after they are written");
        return;
    }
    accessBlocker_ = std::move(blocker);
    Log(kInfo, "On-access blocking started on " + std::to_string(settings.folders.size()) +
                   (settings.folders.size() == 1 ? " folder" : " folders"));
}

void Engine::SetRealtimePaths(std::vector<std::u16string> paths) {
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    realtimePaths_ = std::move(paths);
}

std::vector<std::u16string> Engine::RealtimeWatchedFolders() {
    if (!initialized_ || !realtimeMonitor_ || !realtimeMonitor_->IsRunning()) return {};
    return realtimeMonitor_->WatchedFolders();
}

bool Engine::StartRealtimeProtection() {
    if (!initialized_ || !realtimeMonitor_) return false;
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    Log(kInfo, "Starting realtime protection");
    realtimeMonitor_->SetThreatCallback(
        [this](const std::u16string& path, const std::string& reason) { OnRealtimeThreat(path, reason); });
    const nlohmann::json realtime = RealtimeSection(config_.get());
    realtimeMonitor_->SetExclusions(ConfiguredExclusions(realtime));
    // The folders: those the host asked for, else realtime.paths, else the
    // system folders.
    std::vector<std::string> ignored;
    std::vector<std::u16string> paths = ConfiguredPaths(realtime, ignored);
    for (const std::string& text : ignored) Log(kWarn, "Realtime setting ignored: " + text);
    if (!realtimePaths_.empty()) paths = realtimePaths_;
    choseFolders_ = !paths.empty();
    realtimeMonitor_->SetWatchedDirectories(std::move(paths));
    realtimeQuarantine_ = ConfiguredQuarantineAction(realtime);

    // Changed files go to the backlog, whose worker scans each once it has
    // stopped changing; the watcher only notes them, so it keeps up.
    Protection::RealtimeScanQueue* scans = realtimeScans_.get();
    if (scans != nullptr) {
        scans->Start();
        // Runs on the directory watcher's thread only; a rename comes as its
        // old name followed at once by its new one.
        realtimeMonitor_->SetFileEventCallback(
            [this, scans, renamedFrom = std::optional<Protection::FileEvent>()](const Protection::FileEvent& event) mutable {
                const std::optional<Protection::FileEvent> from = std::exchange(renamedFrom, std::nullopt);
                switch (event.type) {
                    case Protection::FileEventType::Renamed:
                        if (from) {
                            // Files waiting in a renamed folder are only found
                            // under its new name now.
                            std::error_code ec;
                            if (std::filesystem::is_directory(std::filesystem::symlink_status(event.nativePath, ec)))
                                scans->RenameFolder(from->nativePath, event.nativePath, from->path, event.path);
                        }
                        [[fallthrough]];
                    case Protection::FileEventType::Created:
                    case Protection::FileEventType::Modified:
                        scans->NoteChanged(event.nativePath, event.path);
                        break;
                    case Protection::FileEventType::RenamedOldName:
                        scans->Forget(event.nativePath);
                        renamedFrom = event;
                        break;
                    case Protection::FileEventType::Deleted:
                        scans->Forget(event.nativePath);
                        NoteRealtimeRead(event.nativePath);  // nothing left to read
                        break;
                }
            });
        realtimeMonitor_->SetFolderAccessCallback(
            [this](const Protection::FolderAccess& access) { NoteRealtimeFolderAccess(access); });
        // Where changes went unreported, the files changed meanwhile are
        // found by looking through their folders.
        realtimeMonitor_->SetRescanCallback([this, scans](const Protection::FolderRescan& rescan) {
            const std::string folder = Platform::Utf16UnitsToUtf8(rescan.watchedFolder);
            if (rescan.reason == Protection::RescanReason::Overflow) {
                Log(kWarn, "Realtime changes lost in " + folder + " (too many at once); rescanning its changed files");
            } else if (rescan.first) {
                const std::size_t n = rescan.folders.size();
                Log(kWarn, "Realtime protection cannot watch " + std::to_string(n) +
                              (n == 1 ? " folder under " : " folders under ") + folder + " (" + std::string(rescan.unwatchedReason) +
                              "); they are rescanned every " +
                              std::to_string(Protection::RealtimeMonitor::kUnwatchedSweepInterval.count()) +
                              " seconds");
            }
            for (const Protection::RescanFolder& f : rescan.folders)
                scans->NoteFolderChanged(f.nativePath, f.path, true, rescan.since);
        });
    }

    bool started = false;
    try {
        // A refused watcher thread raises; the monitor is then stopped again.
        started = realtimeMonitor_->Start();
    } catch (...) {
        if (scans != nullptr) scans->Stop();
        throw;
    }
    if (started) {
        Log(kInfo, "Realtime protection started");
        const std::vector<std::u16string> asked = realtimeMonitor_->WatchedDirectories();
        const std::vector<std::u16string> watched = realtimeMonitor_->WatchedFolders();
        // Folders of the user's choosing are named when they cannot be
        // watched; of the system folders only none at all is worth a line.
        // (One that is there but may not be read has had its line.)
        if (choseFolders_)
            for (const std::u16string& folder : asked)
                if (std::find(watched.begin(), watched.end(), folder) == watched.end() && !RealtimeFolderRefused(folder))
                    Log(kWarn, "Realtime folder not watched: " + Platform::Utf16UnitsToUtf8(folder) +
                                   " (it does not exist or cannot be opened)");
        if (watched.empty()) Log(kWarn, NoWatchedFolderText(asked));
        StartOnAccessBlocking();
    } else {
        if (scans != nullptr) scans->Stop();
        Log(kError, "Failed to start realtime protection");
    }
    return started;
}

bool Engine::StopRealtimeProtection() {
    if (!initialized_ || !realtimeMonitor_) return false;
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    Log(kInfo, "Stopping realtime protection");
    if (accessBlocker_) accessBlocker_->Stop();
    const bool stopped = realtimeMonitor_->Stop();
    // The watchers have ended, so nothing is noted any more; a scan under way
    // finishes, the files still waiting are not scanned.
    if (realtimeScans_) realtimeScans_->Stop();
    ForgetRealtimeFolders();
    if (stopped) Log(kInfo, "Realtime protection stopped");
    return stopped;
}

void Engine::StopRealtimeComponents() {
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    if (accessBlocker_) accessBlocker_->Stop();
    if (realtimeMonitor_ && realtimeMonitor_->IsRunning()) realtimeMonitor_->Stop();
    if (realtimeScans_) realtimeScans_->Stop();
}

void Engine::OnRealtimeThreat(const std::u16string& path, const std::string& reason) {
    (void)reason;  // the threat's name; the line names the file only
    Log(kWarn, "Realtime threat detected: " + Platform::Utf16UnitsToUtf8(path));
}

std::unique_ptr<Protection::RealtimeScanQueue> Engine::MakeRealtimeScanQueue() {
    auto queue = std::make_unique<Protection::RealtimeScanQueue>(
        [this](const std::filesystem::path& native, const std::u16string& path) {
            ScanChangedFile(native, path);
        },
        [this](std::size_t deferred, std::size_t lost) {
            if (deferred != 0)
                Log(kWarn, "Realtime scan backlog full: " + std::to_string(deferred) +
                              " changed files left for a rescan of their folders");
            if (lost != 0)
                Log(kWarn, "Realtime scan backlog full: " + std::to_string(lost) + " changed files not scanned");
        });
    // Folders a rescan cannot read are told like those the watch cannot.
    queue->SetFolderAccessFunction(
        [this](const std::filesystem::path& native, const std::u16string& path, const std::string& reason) {
            NoteRealtimeFolderAccess(Protection::FolderAccess{path, native, reason});
        });
    return queue;
}

void Engine::NoteRealtimeUnread(const std::filesystem::path& native, const std::u16string& path,
                                const std::string& why) {
    {
        std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
        const auto found = realtimeUnreadable_.find(native);
        if (found != realtimeUnreadable_.end() && found->second == why) return;  // said already
        if (found == realtimeUnreadable_.end() && realtimeUnreadable_.size() >= kMaxUnreadableNoted)
            ++realtimeUnreadableMore_;
        else
            realtimeUnreadable_[native] = why;
    }
    Log(kWarn, "Realtime protection could not check " + Platform::Utf16UnitsToUtf8(path) + ": " + why);
}

void Engine::NoteRealtimeFolderAccess(const Protection::FolderAccess& access) {
    const std::string shown = Platform::Utf16UnitsToUtf8(access.path);
    {
        std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
        const auto found = realtimeUnreadableFolders_.find(access.nativePath);
        if (access.reason.empty()) {
            if (found == realtimeUnreadableFolders_.end()) return;
            realtimeUnreadableFolders_.erase(found);
            if (realtimeUnreadableFolders_.empty()) realtimeUnreadableFoldersMore_ = 0;
        } else {
            if (found != realtimeUnreadableFolders_.end() && found->second.second == access.reason) return;
            if (found == realtimeUnreadableFolders_.end() && realtimeUnreadableFolders_.size() >= kMaxUnreadableNoted)
                ++realtimeUnreadableFoldersMore_;
            else
                realtimeUnreadableFolders_[access.nativePath] = {access.path, access.reason};
        }
    }
    if (access.reason.empty())
        Log(kInfo, "Realtime protection can read folder " + shown + " again");
    else
        Log(kWarn, "Realtime protection cannot read folder " + shown + ": " + access.reason +
                       "; changes inside it are not scanned");
}

void Engine::NoteRealtimeRead(const std::filesystem::path& native) {
    std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
    realtimeUnreadable_.erase(native);
    if (realtimeUnreadable_.empty()) realtimeUnreadableMore_ = 0;
}

void Engine::SetRealtimeThreatListener(RealtimeThreatListener listener) {
    std::lock_guard<std::mutex> guard(threatListenerMutex_);
    threatListener_ = std::move(listener);
}

void Engine::ScanChangedFile(const std::filesystem::path& native, const std::u16string& path) {
    // The scanner and the monitor outlive the backlog's worker: shutdown
    // stops it before releasing either.
    Detection::FileScanner* scanner = fileScanner_.get();
    if (scanner == nullptr || !realtimeMonitor_) return;
    // The file is read where the change happened: `path` is for the report
    // only, and cannot name every native file.
    // Files found by a rescan have not passed the exclusions yet.
    if (realtimeMonitor_->IsExcluded(path)) return;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(native, ec)) {
        NoteRealtimeRead(native);  // gone, or no file to read any more
        return;
    }
    if (!scanner->ShouldScanFile(native)) return;
    // A file another process holds open without sharing it (an installer or
    // a download still being written) is tried again until it can be read.
    {
        Platform::InputFile probe;
        if (const std::error_code held = probe.Open(native); held == std::errc::device_or_resource_busy) {
            if (realtimeScans_ && !realtimeScans_->RetryLater(native, path)) {
                heldGivenUp_.fetch_add(1);
                Log(kWarn, "Realtime protection gave up scanning " + Platform::Utf16UnitsToUtf8(path) + ": " +
                               held.message() + " (tried for a minute; scanned again when it changes)");
            }
            return;
        }
    }
    // The per-file check itself, not ScanFile: a real-time scan must not
    // clear the stop request of a folder scan running meanwhile.
    Detection::ScanResult result;
    std::string why;
    if (!scanner->ScanContent(native, result, &why)) {
        if (!why.empty()) NoteRealtimeUnread(native, path, why);
        return;
    }
    NoteRealtimeRead(native);
    if (!result.infected) return;
    threatsDetected_.fetch_add(1);
    realtimeMonitor_->ReportThreat(result.member.empty() ? path : path + u"!" + Platform::Utf8ToUtf16(result.member),
                                   result.virusName);
    {
        std::lock_guard<std::mutex> guard(threatListenerMutex_);
        if (threatListener_) {
            try {
                threatListener_(path, result.virusName, result.severity);
            } catch (...) {
                // A listener's failure leaves the scan of changed files running.
            }
        }
    }
    if (realtimeQuarantine_ && quarantineManager_) QuarantineNative(native, path, false);
}

}  // namespace Halvo::Core
