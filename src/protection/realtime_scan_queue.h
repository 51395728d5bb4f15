// The backlog of changed files that real-time protection is to scan.
#ifndef HALVO_PROTECTION_REALTIME_SCAN_QUEUE_H_
#define HALVO_PROTECTION_REALTIME_SCAN_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace Halvo::Protection {

// Collects the paths of changed files and hands each one to the scan
// function once it has stopped changing: when no change to it came for
// `quietPeriod` (a file being written is scanned once, whole), or at the
// latest `maxDelay` after its first change (a file that never stops changing
// is still scanned). A path changed again while waiting is scanned once.
//
// The backlog is bounded by `maxPending` paths: changes to further paths are
// dropped and counted, and the count is handed to the drop function when the
// backlog has emptied (or at most every `dropReportInterval` while it stays
// full), so a burst costs bounded memory and never blocks the caller.
//
// One worker thread calls both functions, never while holding `mutex_`,
// which guards the backlog. NoteChanged and Forget may be called from any
// thread and never wait for a scan. Start and Stop must not run
// concurrently with each other.
class RealtimeScanQueue {
public:
    using ScanFunction = std::function<void(const std::u16string& path)>;
    using DropFunction = std::function<void(std::size_t dropped)>;

    struct Limits {
        std::chrono::milliseconds quietPeriod{500};
        std::chrono::milliseconds maxDelay{10000};
        std::size_t maxPending = 16384;
        std::chrono::milliseconds dropReportInterval{10000};
    };

    RealtimeScanQueue(ScanFunction scan, DropFunction dropped);
    RealtimeScanQueue(ScanFunction scan, DropFunction dropped, Limits limits);
    // Stops the worker.
    ~RealtimeScanQueue();
    RealtimeScanQueue(const RealtimeScanQueue&) = delete;
    RealtimeScanQueue& operator=(const RealtimeScanQueue&) = delete;

    void NoteChanged(const std::u16string& path);
    // Drops a waiting path (the file was deleted or renamed away).
    void Forget(const std::u16string& path);

    // Starts the worker; nothing when it runs. Raises std::system_error when
    // the thread cannot be created.
    void Start();
    // Ends the worker after the scan in progress and empties the backlog;
    // nothing when it does not run. Not to be called from the scan or drop
    // function.
    void Stop();
    bool IsRunning() const { return running_.load(); }

    // The number of paths waiting.
    std::size_t PendingCount();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point first;
        Clock::time_point last;
        std::list<const std::u16string*>::iterator position;
    };

    void Run();
    void ReportDrops(std::unique_lock<std::mutex>& lock, bool backlogEmpty);

    const ScanFunction scan_;
    const DropFunction dropped_;
    const Limits limits_;

    std::unordered_map<std::u16string, Entry> pending_;
    // The keys of `pending_`, by time of their last change, oldest first.
    std::list<const std::u16string*> order_;
    std::size_t droppedCount_ = 0;
    Clock::time_point firstDrop_{};  // of the drops not yet reported
    bool accepting_ = false;         // between Start and Stop
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread worker_;
    std::atomic<bool> running_{false};
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_REALTIME_SCAN_QUEUE_H_
