// Health summary.
#include "core/engine.h"

#include <chrono>
#include <string>

#include "detection/virus_database.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "ipc/ipc_server.h"
#include "protection/access_blocker.h"
#include "protection/quarantine_manager.h"
#include "protection/realtime_monitor.h"
#include "protection/realtime_scan_queue.h"

namespace Halvo::Core {

// Reports how well the engine protects the machine, as a scored record and as warning texts. The
// score starts at 100 and loses 30 when real-time protection is off or watches nothing, 10 for
// unreadable files or folders and 10 for uncovered mounts, so it ends between 50 and 100; without
// initialization the default record goes back unscored. Warnings turns much the same conditions
// into sentences. Both read state that scans and watcher callbacks change meanwhile, and
// RecordScanFinished supplies the time of the last scan.
HealthRecord Engine::GetSystemHealth() {
    HealthRecord record;
    if (!initialized_) return record;
    record.score = 100;
    record.realtimeActive = realtimeMonitor_ && realtimeMonitor_->IsRunning();
    // Protection that watches no folder protects nothing: scored as off.
    if (!record.realtimeActive || RealtimeWatchesNothing()) record.score -= 30;
    {
        // Changed files real-time protection could not read are unchecked.
        std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
        // Files and folders together cost 10 once, however many there are. The overflow counters
        // need no test, as they grow only while their map is full and return to zero when it
        // empties.
        if (!realtimeUnreadable_.empty() || !realtimeUnreadableFolders_.empty()) record.score -= 10;
    }
    // Opens on a mount that blocking cannot mark are not held.
    if (accessBlocker_ && !accessBlocker_->UncoveredMounts().empty()) record.score -= 10;
    if (virusDatabase_) record.dbVersion = virusDatabase_->GetVersion();
    if (quarantineManager_) record.quarantinedItems = quarantineManager_->GetEntries().size();
    record.lastScan = TimePoint(Ticks(lastScanTicks_.load()));
    record.threatsDetected = threatsDetected_.load();
    return record;
}

std::vector<std::string> Engine::Warnings() {
    std::vector<std::string> out;
    if (auto missing = MissingSignatures()) out.push_back(std::move(*missing));
    if (RealtimeWatchesNothing()) out.push_back(RealtimeWatchesNothingText());
    {
        // Held until both texts are built, since they use map entries by reference that other
        // threads may erase.
        std::lock_guard<std::mutex> guard(realtimeUnreadableMutex_);
        // Adds the files that were only counted because the map was full. A nonzero sum therefore
        // means a nonempty map, which begin() below relies on.
        const std::size_t n = realtimeUnreadable_.size() + realtimeUnreadableMore_;
        if (n != 0) {
            const auto& first = *realtimeUnreadable_.begin();
            out.push_back("Realtime protection could not check " + std::to_string(n) +
                          (n == 1 ? " changed file" : " changed files") + ", which are not checked (" +
                          Platform::Utf16UnitsToUtf8(Platform::NativeToWide(first.first)) + ": " + first.second +
                          (n > 1 ? ", and others" : "") + ")");
        }
        const std::size_t folders = realtimeUnreadableFolders_.size() + realtimeUnreadableFoldersMore_;
        if (folders != 0) {
            // Here the value holds both the path to show and the reason; for files the path has to
            // be converted from the key.
            const auto& first = realtimeUnreadableFolders_.begin()->second;
            out.push_back("Realtime protection cannot read " + std::to_string(folders) +
                          (folders == 1 ? " folder" : " folders") + ", whose changes are not scanned (" +
                          Platform::Utf16UnitsToUtf8(first.first) + ": " + first.second +
                          (folders > 1 ? ", and others" : "") + ")");
        }
    }
    // Read once, so the test and the text agree while scans raise the count.
    if (const std::uint64_t given = heldGivenUp_.load(); given != 0)
        out.push_back("Realtime protection gave up on " + std::to_string(given) +
                      (given == 1 ? " changed file" : " changed files") +
                      " held open by other processes; see halvo.log");
    if (realtimeScans_)
        if (const std::size_t held = realtimeScans_->HeldCount(); held != 0)
            out.push_back("Realtime protection waits to scan " + std::to_string(held) +
                          (held == 1 ? " file" : " files") + " held open by other processes");
    if (accessBlocker_)
        if (const auto uncovered = accessBlocker_->UncoveredMounts(); !uncovered.empty())
            out.push_back("On-access blocking does not cover " + std::to_string(uncovered.size()) +
                          (uncovered.size() == 1 ? " mount" : " mounts") + " below the watched folders (" +
                          Platform::Utf16UnitsToUtf8(Platform::NativeToWide(uncovered.front().first)) + ": " +
                          uncovered.front().second + (uncovered.size() > 1 ? ", and others" : "") +
                          "); opens of their files are not held");
    if (ipcServer_)
        if (std::string problem = ipcServer_->ListenProblem(); !problem.empty()) out.push_back(std::move(problem));
    return out;
}

void Engine::RecordScanFinished(std::uint64_t threats) {
    // Cut to Ticks before counting, because GetSystemHealth rebuilds the time from the bare number
    // in that unit.
    const auto now = std::chrono::time_point_cast<Ticks>(std::chrono::system_clock::now());
    lastScanTicks_.store(now.time_since_epoch().count());
    threatsDetected_.fetch_add(threats);
}

}  // namespace Halvo::Core
