// On-access blocking: opens and execs of files below the watched folders
// wait until the file is found clean; an infected file is denied.
#ifndef HALVO_PROTECTION_ACCESS_BLOCKER_H_
#define HALVO_PROTECTION_ACCESS_BLOCKER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/access_guard.h"

namespace Halvo::Protection {

struct AccessBlockerSettings {
    std::vector<std::filesystem::path> folders;  // native, each with its subtree
    bool opens = true;
    bool execs = true;
    // A scan that takes longer lets the open through (logged).
    std::chrono::milliseconds scanTimeout{5000};
    unsigned workers = 2;
    // Path fragments (exclusions) and program paths whose opens are let
    // through unscanned.
    std::vector<std::string> excludedPaths;
    std::vector<std::filesystem::path> excludedPrograms;
};

// What a scan of one file found.
struct AccessVerdict {
    bool infected = false;
    std::string threat;
};

// Reads the requested file through the kernel's descriptor; passed to the
// scan so that it never opens the file again (an open of its own would wait
// on this very guard).
using AccessReader = std::function<std::optional<std::size_t>(std::uint64_t offset, void* buffer, std::size_t size,
                                                              std::error_code& ec)>;
using AccessScan = std::function<AccessVerdict(const std::filesystem::path& path, std::uint64_t size,
                                               const AccessReader& read)>;
// Called after an answer: denied (infected), or let through because the
// scan took too long; on a worker thread, with no lock held.
using AccessNotice = std::function<void(const std::filesystem::path& path, const AccessVerdict& verdict,
                                        bool timedOut)>;
// Called on the listener thread when a mount appears below a watched folder
// after Start: `error` empty when its files are guarded from now on, else
// why it cannot be (its opens then go through unscanned).
using AccessMountNotice = std::function<void(const std::filesystem::path& mount, const std::error_code& error)>;

// One listener thread takes the kernel's requests and answers at once those
// it need not scan (the engine's own process, files outside the folders,
// exclusions, files whose verdict is cached); the rest go to worker threads.
// A request still unanswered when its scan time is up is let through.
// Verdicts are cached by device, inode, size and change time, so an
// unchanged clean file is not scanned twice and a written one is.
class AccessBlocker {
public:
    AccessBlocker(AccessScan scan, AccessNotice notice);
    ~AccessBlocker();
    AccessBlocker(const AccessBlocker&) = delete;
    AccessBlocker& operator=(const AccessBlocker&) = delete;

    // Opens the guard, marks the mounts of the folders and starts the
    // threads. The guard's error (no privilege, no kernel support, a folder
    // that cannot be marked) with `what` naming the step; nothing runs then.
    std::error_code Start(const AccessBlockerSettings& settings, std::string& what);
    // Lets every waiting request through and ends the threads.
    void Stop();
    bool IsRunning() const;
    // Set before Start.
    void SetMountNotice(AccessMountNotice notice) { mountNotice_ = std::move(notice); }
    // The mounts below the watched folders that could not be marked, with
    // the reason, since Start.
    std::vector<std::pair<std::filesystem::path, std::string>> UncoveredMounts() const;

    // Figures since Start, for health and benchmarks.
    struct Counts {
        std::uint64_t scanned = 0, cached = 0, denied = 0, timedOut = 0, passedThrough = 0;
    };
    Counts GetCounts();

private:
    struct Pending {
        Platform::AccessRequest request;
        std::chrono::steady_clock::time_point deadline;
    };
    struct FileKeyHash {
        std::size_t operator()(const Platform::AccessedFile& f) const {
            return std::hash<std::uint64_t>()(f.inode * 1000003u ^ f.device ^ static_cast<std::uint64_t>(f.changeTimeNs) ^
                                              f.size);
        }
    };
    void Listen();
    void Work();
    bool Below(const std::filesystem::path& path) const;
    bool Excluded(Platform::AccessRequest& request) const;

    AccessScan scan_;
    AccessNotice notice_;
    AccessMountNotice mountNotice_;
    AccessBlockerSettings settings_;
    Platform::AccessGuard guard_;
    int ownPid_ = 0;
    std::thread listener_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    bool stopping_ = false;
    bool running_ = false;
    std::deque<std::shared_ptr<Pending>> queue_;
    std::vector<std::shared_ptr<Pending>> inProgress_;
    std::unordered_map<Platform::AccessedFile, AccessVerdict, FileKeyHash> cache_;
    Counts counts_;
    std::vector<std::pair<std::filesystem::path, std::string>> uncovered_;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_ACCESS_BLOCKER_H_
