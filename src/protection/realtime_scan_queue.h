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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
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
// The backlog is bounded by `maxPending` paths: a change to a further path
// is not kept on its own; its folder is looked through instead once there is
// room (see NoteFolderChanged), so a burst costs bounded memory, never blocks
// the caller and still hides nothing. Beyond `maxFolders` folders waiting to
// be looked through, changes are lost. Both counts go to the drop function
// when the backlog has emptied (or at most every `dropReportInterval` while
// it stays full).
//
// Looking through a folder is done by the worker a few entries at a time
// between the scans that are due, and only while the backlog is less than
// half full, so it never crowds out the changes being reported. A folder
// met there that cannot be opened or listed (or whose entries cannot be
// examined) goes to the access function once, with the reason, and once
// more with an empty reason when a later look through finds it readable or
// gone. Such a folder is looked through again every `unreadableRetry` (from
// the time of the look through that met it), so a folder met by a single
// look through is not left unread once it can be read.
//
// One worker thread calls both functions, never while holding `mutex_`,
// which guards the backlog. NoteChanged and Forget may be called from any
// thread and never wait for a scan. Start and Stop must not run
// concurrently with each other.
class RealtimeScanQueue {
public:
    using ScanFunction =
        std::function<void(const std::filesystem::path& native, const std::u16string& path)>;
    // `deferred`: changes left for a look through their folder; `lost`:
    // changes that fitted nowhere and will not be scanned.
    using DropFunction = std::function<void(std::size_t deferred, std::size_t lost)>;
    // A folder a look through could not read (`reason`, the system's words:
    // "Permission denied"), or, with an empty reason, one it told of before
    // that it can read now or that is gone.
    using FolderAccessFunction = std::function<void(const std::filesystem::path& native,
                                                    const std::u16string& path, const std::string& reason)>;
    using FileTime = std::filesystem::file_time_type;

    struct Limits {
        std::chrono::milliseconds quietPeriod{500};
        std::chrono::milliseconds maxDelay{10000};
        std::size_t maxPending = 16384;
        std::size_t maxFolders = 4096;
        std::chrono::milliseconds dropReportInterval{10000};
        // Files held open by others (RetryLater): the first wait, the longest
        // one (each doubles the one before), and how long they are tried.
        std::chrono::milliseconds heldFirstWait{250};
        std::chrono::milliseconds heldLongestWait{8000};
        std::chrono::milliseconds heldFor{60000};
        // How often folders found unreadable are looked through again.
        std::chrono::milliseconds unreadableRetry{5000};
    };

    // File-system timestamps are coarser than the clock, and some systems
    // stamp in steps of up to two seconds: "changed since" means changed
    // since that much earlier.
    static constexpr std::chrono::seconds kTimestampMargin{2};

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

    // Notes that files in the folder `native` (shown as `path`), with its
    // subfolders when `subfolders`, may have changed unseen from `since` on
    // (less kTimestampMargin). The worker looks through it and handles as
    // changed each regular file last written since then, or lying directly
    // in a folder written since then (an entry was added there), except the
    // files it has scanned since their last write. A folder noted again
    // before it is looked through is looked through once, from the earlier
    // time. False when `maxFolders` folders already wait (nothing noted).
    bool NoteFolderChanged(const std::filesystem::path& native, const std::u16string& path, bool subfolders,
                           FileTime since);

    // Called by the scan function for a file it could not open because
    // another process holds it without sharing it: the file is handed to the
    // scan function again after a wait (heldFirstWait, doubling up to
    // heldLongestWait), and at once (after the quiet period) when a change to
    // it is noted meanwhile, until `heldFor` has passed since the first such
    // call. False, and the file forgotten, once that time is over or when
    // `maxPending` files are held already: the caller says it gave up.
    bool RetryLater(const std::filesystem::path& native, const std::u16string& path);
    // The number of files waiting for another try (RetryLater).
    std::size_t HeldCount();

    // Replaces the access function; only while the worker does not run.
    void SetFolderAccessFunction(FolderAccessFunction access) { access_ = std::move(access); }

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
    // The number of folders waiting to be looked through, or being so.
    std::size_t PendingFolderCount();

private:
    using Clock = std::chrono::steady_clock;
    using Key = std::filesystem::path::string_type;
    struct Entry {
        Clock::time_point first;
        Clock::time_point last;
        std::list<const Key*>::iterator position;
        std::u16string path;
    };

    struct Held {
        std::u16string path;
        Clock::time_point first;  // of the first RetryLater
        Clock::time_point due;    // kInFlight while handed to the scan function
        std::chrono::milliseconds wait{};
    };
    static constexpr Clock::time_point kInFlight = Clock::time_point::max();

    struct FolderSweep {
        std::u16string path;
        bool subfolders = false;
        FileTime since;
    };
    // The folder the worker is looking through; touched by the worker only.
    struct ActiveSweep;

    void Run();
    void ReportDrops(std::unique_lock<std::mutex>& lock, bool backlogEmpty);
    // Adds `native` to the backlog; false when it is full. With `mutex_`.
    bool AddLocked(const Key& native, const std::u16string& path, Clock::time_point now);
    bool NoteFolderLocked(const std::filesystem::path& native, const std::u16string& path, bool subfolders,
                          FileTime since);
    bool MaySweepLocked() const;
    // Hands the held files whose wait is over to the backlog; returns the
    // earliest wait still running (kInFlight when none). With `mutex_`.
    Clock::time_point PromoteHeldLocked(Clock::time_point now);
    // Notes the unreadable folders for a look through once their retry is
    // due; returns when the next one is (kInFlight when none). With `mutex_`,
    // by the worker.
    Clock::time_point RetryUnreadableLocked(Clock::time_point now);
    // Looks at up to a few entries of the active sweep (taking the next one
    // first when none is active). Called by the worker with `lock` held; it
    // releases it while reading the folders.
    void SweepStep(std::unique_lock<std::mutex>& lock);
    // The active sweep met the folder `native` (shown as `path`) unreadable.
    // Worker only, without `mutex_`.
    void NoteUnreadable(const Key& native, const std::u16string& path, const std::error_code& error);
    // The active sweep has ended: what it told of before below its folder
    // and did not meet unreadable this time is readable or gone. Worker
    // only, without `mutex_`.
    void NoteSweepDone(bool rootGone);
    void TellAccess(const Key& native, const std::u16string& path, const std::string& reason);

    const ScanFunction scan_;
    const DropFunction dropped_;
    const Limits limits_;
    FolderAccessFunction access_;

    std::unordered_map<Key, Entry> pending_;
    // The keys of `pending_`, by time of their last change, oldest first.
    std::list<const Key*> order_;
    std::size_t deferredCount_ = 0;
    std::size_t droppedCount_ = 0;
    std::map<Key, FolderSweep> sweeps_;  // waiting to be looked through
    std::unique_ptr<ActiveSweep> activeSweep_;
    // When the worker last scanned each file (worker only), so that a look
    // through a folder skips what was scanned since its last change.
    std::unordered_map<Key, FileTime> scannedAt_;
    struct Unreadable {
        std::u16string path;
        std::string reason;
        FileTime since;  // of the look through that met it first
    };
    Clock::time_point unreadableRetryDue_{};  // worker only
    // The folders looking through found unreadable, as told to the access
    // function (worker only); at most kMaxUnreadableRemembered.
    std::map<Key, Unreadable> unreadable_;
    static constexpr std::size_t kMaxUnreadableRemembered = 4096;
    std::map<Key, Held> held_;  // files held open by others, to be tried again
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
