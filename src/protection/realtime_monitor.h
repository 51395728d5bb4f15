// The real-time monitor: file changes in the system folders, notifications
// on the autostart registry keys, and the driver device while it runs.
#ifndef HALVO_PROTECTION_REALTIME_MONITOR_H_
#define HALVO_PROTECTION_REALTIME_MONITOR_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/registry.h"

namespace Halvo::Protection {

// System-clock time in 100-nanosecond ticks since 1970-01-01 UTC.
using FileTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using FileTime = std::chrono::time_point<std::chrono::system_clock, FileTicks>;

enum class FileEventType : std::int32_t {
    Created = 0,
    Modified = 1,
    Deleted = 2,
    Renamed = 3,         // under the new name
    RenamedOldName = 4,  // the name an item was renamed away from
};

struct FileEvent {
    std::u16string path;  // watched folder, "\", then the reported name
    FileEventType type = FileEventType::Created;
    FileTime timestamp{};  // when the event was built
    // Where the changed item lies on this machine. Unlike `path`, it names
    // the item also when its name is not valid UTF-8 or holds a "\".
    std::filesystem::path nativePath;
};

// Why files have to be looked for instead of being reported one by one.
enum class RescanReason : std::int32_t {
    Overflow = 0,   // the system dropped changes of a watched folder
    Unwatched = 1,  // folders of a watched folder cannot be watched
};

struct RescanFolder {
    std::u16string path;  // wide, like FileEvent::path
    std::filesystem::path nativePath;
};

// Folders whose changes may have gone unreported: each, with its subfolders,
// holds changes from `since` on that no FileEvent told.
struct FolderRescan {
    RescanReason reason = RescanReason::Overflow;
    std::u16string watchedFolder;  // of kWatchedDirectories
    // Overflow: the watched folder itself. Unwatched: each folder left
    // without a watch (their count is the number of such folders).
    std::vector<RescanFolder> folders;
    std::filesystem::file_time_type since;
    // The first rescan for this reason of this watched folder since Start.
    bool first = false;
    // Unwatched: why the system leaves them unwatched, in a few words
    // ("system watch limit"; see Platform::DirWatch::UnwatchedFoldersReason).
    std::string_view unwatchedReason;
};

// A folder of the watched trees whose changes cannot be read (permission
// refused), or that can be read again.
struct FolderAccess {
    std::u16string path;  // wide, like FileEvent::path
    std::filesystem::path nativePath;
    // Why it cannot be read ("Permission denied"); empty: it can be now.
    std::string reason;
};

// Receives a threatening path and a reason text (the threat's name).
using ThreatCallback = std::function<void(const std::u16string& path, const std::string& reason)>;
using FileEventCallback = std::function<void(const FileEvent& event)>;
using RescanCallback = std::function<void(const FolderRescan& rescan)>;
using FolderAccessCallback = std::function<void(const FolderAccess& access)>;

struct WatchedRegistryKey {
    Platform::RegistryHive hive;
    std::u16string_view subkey;
};

inline constexpr std::array<std::u16string_view, 4> kWatchedDirectories = {
    u"C:\\Windows\\System32", u"C:\\Program Files", u"C:\\Program Files (x86)", u"C:\\Users"};

inline constexpr std::array<WatchedRegistryKey, 3> kWatchedRegistryKeys = {{
    {Platform::RegistryHive::kLocalMachine, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {Platform::RegistryHive::kCurrentUser, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {Platform::RegistryHive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services"},
}};

// Two watcher threads run between Start and Stop: the directory watcher
// reads changes of kWatchedDirectories (each with its subtree) and hands each
// change that passes the exclusions to the file-event callback; the registry
// watcher arms one notification per key of kWatchedRegistryKeys, which only
// wakes it. While running, the monitor also holds the device "\\.\Halvo"
// (when it exists). The monitor logs nothing.
//
// Where changes cannot be reported one by one, the rescan callback is told
// which folders to look through instead: a watched folder whose changes
// overflowed (right after the entries that did come), and every
// kUnwatchedSweepInterval the folders that cannot be watched at all.
//
// Any thread may call the public methods. `mutex_` guards the exclusions and
// the callbacks; `controlMutex_` serialises Start and Stop.
class RealtimeMonitor {
public:
    RealtimeMonitor();
    // Stops a running monitor.
    ~RealtimeMonitor();
    RealtimeMonitor(const RealtimeMonitor&) = delete;
    RealtimeMonitor& operator=(const RealtimeMonitor&) = delete;

    // Replaces the threat callback.
    void SetThreatCallback(ThreatCallback callback);
    // Calls the threat callback, if one is set, on the calling thread with
    // no lock held.
    void ReportThreat(const std::u16string& path, const std::string& reason);

    // Replaces the file-event callback; it applies from the next batch of
    // changes. The callback runs on the directory watcher's thread with no
    // lock held, and should return quickly: the watcher reads no changes
    // while it runs. It must not call Stop (that would join its own thread).
    // Exceptions it throws are dropped.
    void SetFileEventCallback(FileEventCallback callback);

    // Replaces the rescan callback, under the same rules as the file-event
    // callback (it runs on the directory watcher's thread).
    void SetRescanCallback(RescanCallback callback);

    // Replaces the folder-access callback, under the same rules as the
    // file-event callback. It hears of each folder of the watched trees that
    // exists but cannot be read (a watched folder itself, before Start
    // returns; one below it as soon as it is met), and again, with an empty
    // reason, once it can be or is gone: a watched folder is tried again
    // every kUnwatchedSweepInterval and watched from then on; one below it
    // is tried again when its attributes change, and its files then come as
    // created. Stop says nothing of those
    // still unreadable: a run ends with all of them.
    void SetFolderAccessCallback(FolderAccessCallback callback);

    // True when `path` contains one of the exclusions.
    bool IsExcluded(const std::u16string& path);

    static constexpr std::chrono::seconds kUnwatchedSweepInterval{5};

    // Replaces the exclusions: an event whose path contains one of them
    // (exact, case-sensitive UTF-16 comparison) is dropped. An empty text
    // drops every event.
    void SetExclusions(std::vector<std::u16string> exclusions);

    // Starts both watchers and opens the device; true at once when already
    // running. Returns once the watchers have opened their folders and keys,
    // so that changes made afterwards are seen. A watcher thread that cannot be created raises the system's
    // std::system_error after the monitor is back to stopped (a thread that
    // did start has ended by then). A missing or busy device is no failure.
    bool Start();
    // Ends both watchers (they finish within about one second and a half)
    // and closes the device; true, also when not running. Called on a
    // watcher's own thread it raises std::system_error
    // (resource_deadlock_would_occur) and changes nothing.
    bool Stop();
    bool IsRunning() const { return running_.load(); }
    // Replaces the folders the next Start watches (each with its subtree):
    // engine paths, Windows-form ("C:\\Users") or native ("/srv/uploads").
    // An empty list means kWatchedDirectories, the default.
    void SetWatchedDirectories(std::vector<std::u16string> folders);
    // The folders the next (or current) run is asked to watch.
    std::vector<std::u16string> WatchedDirectories();
    // How many of those folders the directory watcher of the current (or
    // last) run watches; set before Start returns.
    std::size_t WatchedFolderCount() const { return watchedFolders_.load(); }
    // The folders it watches (those that could be opened), in list order.
    std::vector<std::u16string> WatchedFolders();
    // True while a started monitor (Start has returned) watches no folder.
    bool WatchesNothing() const { return started_.load() && watchedFolders_.load() == 0; }
    // True while the device handle is open (for diagnostics and tests).
    bool HasDevice();

private:
    void DirectoryWatchLoop();
    void RegistryWatchLoop();
    // Sleeps for `duration` or until Stop; false once stopping.
    bool SleepWhileRunning(std::chrono::milliseconds duration);
    // Clears `running_` and joins whichever watchers were started.
    void EndWatchers();
    // Called by each watcher once its folders or keys are open.
    void MarkWatcherReady();

    std::thread directoryWatcher_;
    std::thread registryWatcher_;
    std::atomic<bool> running_{false};
    std::atomic<std::size_t> watchedFolders_{0};
    std::atomic<bool> started_{false};  // from Start's return to Stop
    // Guarded by `mutex_`: the folders asked for (empty: the default), and
    // those the current run opened.
    std::vector<std::u16string> directories_;
    std::vector<std::u16string> openedFolders_;
    std::shared_ptr<const std::vector<std::u16string>> exclusions_;
    std::shared_ptr<const FileEventCallback> fileEventCallback_;
    std::shared_ptr<const RescanCallback> rescanCallback_;
    std::shared_ptr<const FolderAccessCallback> folderAccessCallback_;
    ThreatCallback threatCallback_;
    Platform::DeviceHandle deviceHandle_;
    std::mutex mutex_;

    std::mutex controlMutex_;
    // Wakes the watchers' sleeps at Stop, and Start once both are ready.
    std::mutex sleepMutex_;
    std::condition_variable sleepWake_;
    int watchersReady_ = 0;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_REALTIME_MONITOR_H_
