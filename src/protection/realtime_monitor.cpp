/*
 * Two threads watch for changes from Start to Stop. The directory thread reads batches of changes
 * from its open folder watches, filters them by the exclusions and passes them to callbacks on
 * that same thread; where changes were lost or cannot be watched, it asks for a rescan since a
 * known time. The registry thread opens its keys, then alternates between waiting and pausing.
 * Setters swap shared pointers under `mutex_`, so a batch keeps working on the snapshot it took.
 * Start returns after both threads report ready, and a thread-local marker lets Start and Stop
 * recognise a call from a watcher itself.
 */
#include "protection/realtime_monitor.h"

#include <algorithm>
#include <exception>
#include <map>
#include <system_error>
#include <utility>

#include "platform/dir_watch.h"
#include "platform/paths.h"
#include "platform/registry_watch.h"
#include "protection/testing.h"

namespace Halvo::Protection {
namespace {

using std::chrono::milliseconds;

// The longest time a platform wait blocks. `sleepWake_` does not reach into such a wait, so a
// watcher inside one notices Stop when the wait ends, and EndWatchers blocks in join until then.
constexpr milliseconds kWaitTimeout{1000};
// Taken after a pass that found changes, so that a burst is gathered into fewer reads. A longer
// pause also gives the pending changes more time to pile up and overflow.
constexpr milliseconds kDirectoryPause{100};
constexpr milliseconds kRegistryPause{500};
constexpr std::u16string_view kDevicePath = u"\\\\.\\Halvo";

std::atomic<int> g_failThreadStartCountdown{0};

// The monitor whose watcher runs on this thread, if any.
thread_local const RealtimeMonitor* t_watcherOf = nullptr;

// Takes one step of the test countdown, then creates the thread. With the countdown at 2, the
// first call lowers it to 1 and starts its thread; the second sees 1, lowers it to 0 and throws as
// a real creation failure would. At 0 or below nothing is counted and the thread is created.
template <typename Fn>
std::thread StartWatcherThread(Fn&& fn) {
    int n = g_failThreadStartCountdown.load();
    // A failed exchange reloads `n`, so after the loop `n` is the value this call replaced, and
    // two concurrent calls cannot both take the same step.
    while (n > 0 && !g_failThreadStartCountdown.compare_exchange_weak(n, n - 1)) {
    }
    if (n == 1)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start a realtime watcher thread");
    return std::thread(std::forward<Fn>(fn));
}

FileEventType TypeOf(std::uint32_t action) {
    switch (action) {
        case Platform::kDirActionAdded: return FileEventType::Created;
        case Platform::kDirActionRemoved: return FileEventType::Deleted;
        case Platform::kDirActionRenamedOldName: return FileEventType::RenamedOldName;
        case Platform::kDirActionRenamedNewName: return FileEventType::Renamed;
        // An action outside the four above still yields an event, as a modification, instead of
        // being dropped.
        default: return FileEventType::Modified;
    }
}

// Matches plain substrings, not path components: the exclusion "Temp" covers "C:\Users\Temp\a.txt"
// and also "C:\Users\Template.doc". A null list, the state before the first SetExclusions,
// excludes nothing.
bool PathIsExcluded(const std::u16string& path, const std::vector<std::u16string>* exclusions) {
    if (exclusions == nullptr) return false;
    for (const std::u16string& text : *exclusions)
        if (path.find(text) != std::u16string::npos) return true;
    return false;
}

}  // namespace

RealtimeMonitor::RealtimeMonitor() = default;

RealtimeMonitor::~RealtimeMonitor() {
    // Destroying a std::thread that is still joinable ends the process, so both watchers have to
    // be joined before the members go.
    try {
        Stop();
    } catch (...) {
        // Destroyed from its own watcher: nothing sound is left to do.
        std::terminate();
    }
}

void RealtimeMonitor::SetThreatCallback(ThreatCallback callback) {
    std::lock_guard<std::mutex> guard(mutex_);
    threatCallback_ = std::move(callback);
}

void RealtimeMonitor::ReportThreat(const std::u16string& path, const std::string& reason) {
    ThreatCallback callback;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The callback is copied and then called outside the lock, so it may itself call methods
        // that take `mutex_`, which is not recursive.
        callback = threatCallback_;
    }
    if (callback) callback(path, reason);
}

void RealtimeMonitor::SetFileEventCallback(FileEventCallback callback) {
    // An empty function becomes a null pointer, so the watcher has to test just the pointer. A
    // batch in progress holds its own reference, which keeps a replaced callback alive until that
    // batch is done.
    auto next = callback ? std::make_shared<const FileEventCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    fileEventCallback_ = std::move(next);
}

void RealtimeMonitor::SetRescanCallback(RescanCallback callback) {
    auto next = callback ? std::make_shared<const RescanCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    rescanCallback_ = std::move(next);
}

void RealtimeMonitor::SetFolderAccessCallback(FolderAccessCallback callback) {
    auto next = callback ? std::make_shared<const FolderAccessCallback>(std::move(callback)) : nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    folderAccessCallback_ = std::move(next);
}

bool RealtimeMonitor::IsExcluded(const std::u16string& path) {
    std::shared_ptr<const std::vector<std::u16string>> exclusions;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Copying the pointer is enough: the list behind it is const and is replaced as a whole,
        // so the search can run without the lock.
        exclusions = exclusions_;
    }
    return PathIsExcluded(path, exclusions.get());
}

void RealtimeMonitor::SetExclusions(std::vector<std::u16string> exclusions) {
    auto next = std::make_shared<const std::vector<std::u16string>>(std::move(exclusions));
    std::lock_guard<std::mutex> guard(mutex_);
    exclusions_ = std::move(next);
}

void RealtimeMonitor::SetWatchedDirectories(std::vector<std::u16string> folders) {
    std::lock_guard<std::mutex> guard(mutex_);
    directories_ = std::move(folders);
}

// The directory watcher calls this once as it begins, so a list set during a run takes effect at
// the next Start.
std::vector<std::u16string> RealtimeMonitor::WatchedDirectories() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!directories_.empty()) return directories_;
    return {kWatchedDirectories.begin(), kWatchedDirectories.end()};
}

std::vector<std::u16string> RealtimeMonitor::WatchedFolders() {
    std::lock_guard<std::mutex> guard(mutex_);
    return openedFolders_;
}

void TestHooks::FailThreadStart(int nth) { g_failThreadStartCountdown.store(nth); }

bool RealtimeMonitor::Start() {
    // Tested before `controlMutex_` is taken: Stop holds that mutex while it joins this very
    // thread, and waiting for it here would deadlock.
    if (t_watcherOf == this) return true;  // only a running monitor has watchers
    std::lock_guard<std::mutex> control(controlMutex_);
    if (running_.load()) return true;
    {
        std::lock_guard<std::mutex> guard(sleepMutex_);
        // Without the reset, a second run would find the 2 left by the previous one and return
        // before its folders were open. `running_` has to be true before the threads exist,
        // because their loops end as soon as they see it false.
        watchersReady_ = 0;
        running_.store(true);
    }
    try {
        directoryWatcher_ = StartWatcherThread([this] { DirectoryWatchLoop(); });
        registryWatcher_ = StartWatcherThread([this] { RegistryWatchLoop(); });
    } catch (...) {
        // If the second thread cannot be created, the first is already running. It is stopped and
        // joined here, so the exception leaves no watcher behind and Start can be called again.
        EndWatchers();
        throw;
    }
    {
        std::unique_lock<std::mutex> lock(sleepMutex_);
        sleepWake_.wait(lock, [this] { return watchersReady_ == 2; });
    }
    // The monitor runs on without the driver: a missing or busy device
    // leaves the handle invalid.
    (void)deviceHandle_.Open(kDevicePath, true);
    // Set after the ready wait, so WatchesNothing does not judge by a folder count the directory
    // watcher has yet to publish for this run.
    started_ = true;
    return true;
}

bool RealtimeMonitor::Stop() {
    if (t_watcherOf == this)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "RealtimeMonitor::Stop on a watcher thread");
    std::lock_guard<std::mutex> control(controlMutex_);
    if (!running_.load()) return true;
    EndWatchers();
    deviceHandle_.Close();
    return true;
}

bool RealtimeMonitor::HasDevice() {
    // Start and Stop change the handle under this mutex, so the call waits for whichever of them
    // is in progress.
    std::lock_guard<std::mutex> control(controlMutex_);
    return deviceHandle_.IsValid();
}

// Expects the caller to hold `controlMutex_`. It also serves a half-finished Start, where one or
// both threads may not exist; hence the joinable tests.
void RealtimeMonitor::EndWatchers() {
    started_ = false;
    {
        // The flag changes under the sleepers' mutex. Otherwise a watcher could test it, miss the
        // notification before it began to wait, and sleep its full time.
        std::lock_guard<std::mutex> guard(sleepMutex_);
        running_.store(false);
    }
    sleepWake_.notify_all();
    if (directoryWatcher_.joinable()) directoryWatcher_.join();
    if (registryWatcher_.joinable()) registryWatcher_.join();
}

void RealtimeMonitor::MarkWatcherReady() {
    {
        std::lock_guard<std::mutex> guard(sleepMutex_);
        ++watchersReady_;
    }
    // One condition variable serves Start and the sleeping watchers. Waking a single waiter could
    // pick the other watcher and leave Start blocked.
    sleepWake_.notify_all();
}

bool RealtimeMonitor::SleepWhileRunning(milliseconds duration) {
    std::unique_lock<std::mutex> lock(sleepMutex_);
    // The predicate looks at `running_` alone, so a ready notification or a spurious wake-up does
    // not cut the sleep short.
    sleepWake_.wait_for(lock, duration, [this] { return !running_.load(); });
    return running_.load();
}

void RealtimeMonitor::DirectoryWatchLoop() {
    using FileClock = std::filesystem::file_time_type::clock;
    // Set before a callback can run on this thread, so that Start and Stop called from one are
    // recognised.
    t_watcherOf = this;
    // Each folder has its own watch and buffer; a folder that cannot be
    // watched is left out of this run.
    struct Watched {
        Platform::DirWatch watch;
        std::u16string folder;
        // Until then every change was read (or is still queued): what an
        // overflow may have lost came later.
        FileClock::time_point complete;
        // When the last read began. What a read delivers is complete only up
        // to the start of the read before it: on Windows the changes that
        // come between two reads are held by the system and overflow into
        // the next read when there are too many.
        FileClock::time_point readFrom;
        FileClock::time_point lastSweep;  // of its unwatched folders
        bool overflowTold = false;
        bool unwatchedTold = false;
        std::u16string_view separator;
        // The folders below it that cannot be read, as last told.
        std::map<std::filesystem::path, std::string> unreadable;
    };
    const auto tellAccess = [this](const std::u16string& path, const std::filesystem::path& native,
                                   const std::string& reason) {
        // Fetched anew for each report, so a replaced callback applies from the next one. Its
        // exceptions stop here, since one that left the thread function would end the process.
        std::shared_ptr<const FolderAccessCallback> callback;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            callback = folderAccessCallback_;
        }
        if (!callback) return;
        try {
            (*callback)(FolderAccess{path, native, reason});
        } catch (...) {
        }
    };
    // Tells the changes of a watch's unreadable folders since the last time.
    const auto tellUnreadable = [&tellAccess](Watched& w) {
        // Compares the watch's present list with the one last told. A folder gone from the list is
        // reported with an empty reason, a new one with its error, and one whose error text
        // changed is reported again; the rest stay silent.
        std::map<std::filesystem::path, std::string> now;
        for (const Platform::DirWatch::UnreadableFolder& f : w.watch.UnreadableFolders())
            now.emplace(f.name, f.error.message());
        if (now == w.unreadable) return;
        const auto shown = [&w](const std::filesystem::path& relative) {
            std::u16string name = Platform::NativeToWide(relative);
            // Gives the whole path one separator style: "a/b" below "C:\Users" is shown as
            // "C:\Users\a\b".
            if (w.separator != u"/") std::replace(name.begin(), name.end(), u'/', u'\\');
            return w.folder + std::u16string(w.separator) + name;
        };
        for (const auto& [name, reason] : w.unreadable)
            if (!now.contains(name)) tellAccess(shown(name), w.watch.NativeFolder() / name, "");
        for (const auto& [name, reason] : now) {
            const auto before = w.unreadable.find(name);
            if (before == w.unreadable.end() || before->second != reason)
                tellAccess(shown(name), w.watch.NativeFolder() / name, reason);
        }
        // The list is stored even when no callback is set, so a callback installed later hears of
        // later changes, not of folders already unreadable.
        w.unreadable = std::move(now);
    };
    std::vector<Watched> watched;
    std::vector<std::u16string> opened;
    // Watched folders that are there but could not be opened, tried again
    // every kUnwatchedSweepInterval.
    struct Refused {
        std::u16string folder;
        std::string reason;
    };
    std::vector<Refused> refused;
    const auto open = [&](const std::u16string& folder, Watched& w) {
        // The clock is read before the watch opens, so a change made during the opening falls
        // after these times and a rescan from them covers it.
        w.complete = w.readFrom = w.lastSweep = FileClock::now();
        const std::error_code ec = w.watch.Open(folder);
        if (ec) return ec;
        w.folder = folder;
        // A native folder's names are joined with its own separator.
        w.separator = Platform::IsNativePath(folder) ? u"/" : u"\\";
        return ec;
    };
    const auto nativeOf = [](const std::u16string& folder) {
        const auto native = Platform::ToNative(folder);
        // A folder with no native form is reported with an empty native path.
        return native ? *native : std::filesystem::path();
    };
    for (const std::u16string& folder : WatchedDirectories()) {
        Watched w;
        if (const std::error_code ec = open(folder, w)) {
            // A folder that is missing, or is no directory, is passed over silently for the rest
            // of this run; any other error is told and kept in `refused`.
            if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
                refused.push_back({folder, ec.message()});
                tellAccess(folder, nativeOf(folder), ec.message());
            }
            continue;
        }
        opened.push_back(folder);
        watched.push_back(std::move(w));
    }
    std::vector<Platform::DirWatch*> handles;
    const auto publish = [&] {
        // The handles point into `watched`, whose elements may move when it grows, so they are
        // rebuilt after each addition. Both lists keep the same order: index i of a wait result is
        // also `watched[i]`.
        handles.clear();
        for (auto& w : watched) handles.push_back(&w.watch);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            openedFolders_ = opened;
        }
        watchedFolders_ = watched.size();
    };
    publish();
    for (Watched& w : watched) tellUnreadable(w);
    // The refusals and unreadable folders found so far have been told by now, so those callbacks
    // finish before Start returns.
    MarkWatcherReady();
    FileClock::time_point lastRetry = FileClock::now();

    const auto rescan = [this](Watched& w, RescanReason reason, std::vector<RescanFolder> folders,
                               FileClock::time_point since) {
        std::shared_ptr<const RescanCallback> callback;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            callback = rescanCallback_;
        }
        // Each reason has its own flag per folder. It is set even when no callback is installed,
        // so a callback added later may never see `first` as true.
        bool& told = reason == RescanReason::Overflow ? w.overflowTold : w.unwatchedTold;
        FolderRescan request{reason, w.folder, std::move(folders), since, !told,
                             reason == RescanReason::Unwatched ? Platform::DirWatch::UnwatchedFoldersReason()
                                                               : std::string_view()};
        told = true;
        if (!callback) return;
        try {
            (*callback)(request);
        } catch (...) {
        }
    };

    std::vector<Platform::DirChange> changes;
    while (running_.load()) {
        if (handles.empty()) {
            SleepWhileRunning(kWaitTimeout);
            continue;
        }
        // Taken before the wait: a change arriving during the wait may be missing from its result,
        // so completeness can be claimed just up to its beginning.
        const FileClock::time_point waitStart = FileClock::now();
        const std::vector<std::size_t> ready = Platform::DirWatch::WaitAny(handles, kWaitTimeout);
        for (std::size_t i = 0; i < watched.size(); ++i) {
            // Not ready at the end of the wait: nothing was queued when it began.
            if (std::find(ready.begin(), ready.end(), i) == ready.end())
                watched[i].complete = watched[i].readFrom = waitStart;
        }
        for (const std::size_t i : ready) {
            if (!running_.load()) break;
            Watched& w = watched[i];
            changes.clear();
            const FileClock::time_point readStart = FileClock::now();
            const Platform::DirReadStatus status = w.watch.Read(milliseconds(0), changes);
            if (status == Platform::DirReadStatus::kNotOpen) continue;
            std::shared_ptr<const std::vector<std::u16string>> exclusions;
            std::shared_ptr<const FileEventCallback> callback;
            {
                // Exclusions and callback are taken together, once per batch; a setter called
                // during the batch applies from the next read.
                std::lock_guard<std::mutex> guard(mutex_);
                exclusions = exclusions_;
                callback = fileEventCallback_;
            }
            for (Platform::DirChange& change : changes) {
                // Without a callback the changes already read are discarded, not kept for one that
                // is set later. On Stop the rest of the batch is dropped too.
                if (!callback || !running_.load()) break;
                FileEvent event;
                event.path.reserve(w.folder.size() + 1 + change.name.size());
                event.path.append(w.folder).append(w.separator).append(change.name);
                if (PathIsExcluded(event.path, exclusions.get())) continue;
                event.type = TypeOf(change.action);
                event.nativePath = w.watch.NativeFolder() / change.nativeName;
                event.timestamp = std::chrono::time_point_cast<FileTicks>(std::chrono::system_clock::now());
                try {
                    (*callback)(event);
                } catch (...) {
                }
            }
            tellUnreadable(w);
            if (status == Platform::DirReadStatus::kOverflow) {
                // The entries that came are handled; the rest can only be
                // found by looking.
                rescan(w, RescanReason::Overflow, {RescanFolder{w.folder, w.watch.NativeFolder()}}, w.complete);
            } else {
                // Say a watch opened at second 0 is read normally at 10 and overflows at 12, with
                // no idle wait between. The first read leaves `complete` at 0 and `readFrom` at
                // 10, so the overflow asks for a rescan since 0. A normal read at 15 then moves
                // `complete` to 12, the start of the overflowed read.
                w.complete = w.readFrom;
            }
            // Moved on after an overflow as well, while `complete` stays: if the next read
            // overflows too, its rescan still reaches back to the older time.
            w.readFrom = readStart;
        }
        const FileClock::time_point now = FileClock::now();
        if (!refused.empty() && now - lastRetry >= kUnwatchedSweepInterval) {
            lastRetry = now;
            for (auto it = refused.begin(); it != refused.end() && running_.load();) {
                Watched w;
                const std::error_code ec = open(it->folder, w);
                // Still refused: the entry stays for the next try and nothing is told again, even
                // if the error differs from the first.
                if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
                    ++it;
                    continue;
                }
                // Readable now, or gone (nothing left to read there).
                tellAccess(it->folder, nativeOf(it->folder), "");
                if (!ec) {
                    opened.push_back(it->folder);
                    watched.push_back(std::move(w));
                    // Has to follow the addition directly, before the next wait uses pointers that
                    // the growth may have left dangling.
                    publish();
                    // Watched from now on, as the others are from Start on.
                    tellUnreadable(watched.back());
                }
                it = refused.erase(it);
            }
        }
        for (Watched& w : watched) {
            if (!running_.load()) break;
            // A folder opened just above has a `lastSweep` later than `now`; the difference is
            // negative, so its first sweep waits for a later pass.
            if (now - w.lastSweep < kUnwatchedSweepInterval) continue;
            std::vector<RescanFolder> folders;
            for (const std::filesystem::path& relative : w.watch.UnwatchedFolders())
                folders.push_back(
                    RescanFolder{Platform::DisplayPath(w.folder, relative), w.watch.NativeFolder() / relative});
            // Saved before it is overwritten, so successive sweeps leave no gap: after sweeps at
            // seconds 5 and 11, the second asks for changes since 5. The time moves on even when
            // no folder is unwatched.
            const FileClock::time_point since = w.lastSweep;
            w.lastSweep = now;
            if (!folders.empty()) rescan(w, RescanReason::Unwatched, std::move(folders), since);
        }
        // Changes that come meanwhile are read together on the next pass.
        if (!ready.empty()) SleepWhileRunning(kDirectoryPause);
    }
}

void RealtimeMonitor::RegistryWatchLoop() {
    t_watcherOf = this;
    std::vector<Platform::RegistryKeyWatch> keys;
    for (const WatchedRegistryKey& key : kWatchedRegistryKeys) {
        Platform::RegistryKeyWatch watch;
        // Open returns an error when it fails; that key is left out and the others are still
        // watched.
        if (watch.Open(key.hive, key.subkey)) continue;
        // A key whose notification cannot be armed is kept open all the same.
        (void)watch.Arm();
        keys.push_back(std::move(watch));
    }
    std::vector<Platform::RegistryKeyWatch*> handles;
    // Pointers are taken once `keys` is complete, as further growth could move its elements.
    for (auto& k : keys) handles.push_back(&k);
    MarkWatcherReady();

    while (running_.load()) {
        // A notification that fired is spent and not armed again.
        if (!handles.empty()) Platform::RegistryKeyWatch::WaitAny(handles, kWaitTimeout);
        // Limits how often the loop turns when the wait returns early. With no key open it is the
        // loop's entire wait, about two turns a second, and Stop cuts it short.
        SleepWhileRunning(kRegistryPause);
    }
}

}  // namespace Halvo::Protection
