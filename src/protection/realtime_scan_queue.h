// The backlog of changed files that real-time protection is to scan.
#ifndef HALVO_PROTECTION_REALTIME_SCAN_QUEUE_H_
#define HALVO_PROTECTION_REALTIME_SCAN_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace Halvo::Protection {

// Collects changed files and hands each one to the scan function once it has
// stopped changing: when no change to it came for
// `quietPeriod` (a file being written is scanned once, whole), or at the
// latest `maxDelay` after its first change (a file that never stops changing
// is still scanned). A file changed again while waiting is scanned once.
// Files are told apart by where they lie on this machine (`native`), so two
// names that show alike as wide text are both scanned; the wide path goes
// with each to the scan function, which reports under it.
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
    using ScanFunction =
        std::function<void(const std::filesystem::path& native, const std::u16string& path)>;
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

    // Notes a change of the file at `native`, shown as `path`; a file noted
    // again keeps the wide path it was first noted with.
    void NoteChanged(const std::filesystem::path& native, const std::u16string& path);
    // Drops a waiting file (it was deleted or renamed away).
    void Forget(const std::filesystem::path& native);
    // A folder was renamed from `from` to `to` (shown as `fromPath` and
    // `toPath`): the files waiting below it wait on under the new name, so
    // renaming a folder right after writing into it hides nothing. A file
    // already waiting under the new name is scanned once. Costs a pass over
    // the backlog.
    void RenameFolder(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::u16string_view fromPath, std::u16string_view toPath);

    // Starts the worker; nothing when it runs. Raises std::system_error when
    // the thread cannot be created.
    void Start();
    // Ends the worker after the scan in progress and empties the backlog;
    // nothing when it does not run. Not to be called from the scan or drop
    // function.
    void Stop();
    bool IsRunning() const { return running_.load(); }

    // The number of files waiting.
    std::size_t PendingCount();

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::filesystem::path::string_type;
    struct Entry {
        Clock::time_point first;
        Clock::time_point last;
        std::list<const Key*>::iterator position;
        std::u16string path;
    };

    void Run();
    void ReportDrops(std::unique_lock<std::mutex>& lock, bool backlogEmpty);

    const ScanFunction scan_;
    const DropFunction dropped_;
    const Limits limits_;

    std::unordered_map<Key, Entry> pending_;
    // The keys of `pending_`, by time of their last change, oldest first.
    std::list<const Key*> order_;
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
