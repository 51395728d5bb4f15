/*
 * Runs a RealtimeMonitor against a machine root made for the test and checks what its callbacks
 * receive and what it leaves behind once stopped. The fixture owns the root, the drop folder, a
 * Recorder and the monitor. Tests install their callbacks, call a start method and then change
 * files. The monitor's watcher thread hands events to the Recorder, which stores them under a
 * mutex and wakes the test thread waiting in WaitFor. StartMonitor has to come before files are
 * dropped, since on Windows it also picks and makes the drop folder. Thread counts and device
 * checks around Start and Stop show whether resources were given back.
 */
#include "protection/realtime_monitor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/paths.h"
#include "protection/testing.h"
#include "support/machine_root.h"
#include "support/threads.h"
#if defined(_WIN32)
#include <process.h>
#else
#include "platform/linux/machine.h"
#include "support/registry_files.h"
#include "support/unprivileged.h"
#endif

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using Testing::SettledThreadCount;
using Testing::ThreadCount;

// The stream is a temporary, so the file is already written and closed when this returns. An
// existing file is truncated, and a failed open goes unreported: the test then notices by the
// event that never comes.
void Touch(const fs::path& p, std::string_view content = "x") {
    std::ofstream(p, std::ios::binary) << content;
}

// Collects what the file-event callback receives.
class Recorder {
public:
    // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
    // monitor's use of it.
    FileEventCallback Callback() {
        return [this](const FileEvent& e) {
            std::lock_guard<std::mutex> guard(mutex_);
            events_.push_back(e);
            changed_.notify_all();
        };
    }
    // Waits up to 5 s until `done` holds; returns the events so far.
    std::vector<FileEvent> WaitFor(const std::function<bool(const std::vector<FileEvent>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is tested before the first sleep, so events that came earlier count at
        // once. A timeout is not reported: callers must check the returned events again
        // themselves.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return done(events_); });
        return events_;
    }
    // Hands out a copy, as the watcher may still be appending to the original.
    std::vector<FileEvent> Events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }
    // Takes the path by value and stores a copy in the lambda, so a temporary such as the result
    // of InPublic may be passed.
    static std::function<bool(const std::vector<FileEvent>&)> Has(FileEventType type, std::u16string path) {
        return [type, path](const std::vector<FileEvent>& all) { return Contains(all, type, path); };
    }
    // Looks for an exact match of type and path, case included. Order and repeats play no part, so
    // a test that cares about order must search the events itself.
    static bool Contains(const std::vector<FileEvent>& all, FileEventType type, const std::u16string& path) {
        for (const auto& e : all)
            if (e.type == type && e.path == path) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FileEvent> events_;
};

class RealtimeMonitorTest : public ::testing::Test {
protected:
    // The hook is not part of the fixture, so a test that ended early could leave a refusal armed
    // for the next one.
    void TearDown() override { TestHooks::FailThreadStart(0); }

#if defined(_WIN32)
    // Starts the monitor, then makes the folder the test drops files into:
    // C:\Users is the system's for every test, so each start has a folder of
    // its own there, made once the watch is on (Wine's watch does not see
    // into folders that were there before; see doc/platform-windows.md).
    bool StartMonitor() { return StartMonitor(monitor_); }
    // The folder is made even if the start failed, and each call replaces publicPath_ and public_.
    // Paths built with InPublic before the call therefore name the old folder.
    bool StartMonitor(RealtimeMonitor& monitor) {
        const bool started = monitor.Start();
        // Shared by the tests of one process, while the process id keeps separate runs apart:
        // process 4120 makes HalvoTest-4120-0, then HalvoTest-4120-1.
        static int made = 0;
        publicPath_ = u"C:\\Users\\HalvoTest-" + Wide(std::to_string(::_getpid())) + u"-" +
                      Wide(std::to_string(made++));
        public_ = root_.MakeFolder(publicPath_);
        return started;
    }
    // Widens one char at a time, which is right for ASCII only; here it gets decimal digits.
    static std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }
#else
    // Here the folder exists before the monitor starts, the reverse of the Windows order above.
    void SetUp() override { public_ = root_.MakeFolder(publicPath_); }

    bool StartMonitor() { return StartMonitor(monitor_); }
    static bool StartMonitor(RealtimeMonitor& monitor) { return monitor.Start(); }

    // An empty file takes the place of the device. It must exist before Start for the monitor to
    // hold a device while it runs.
    void MakeDevice() {
        fs::create_directories(Platform::DeviceFolder());
        Touch(Platform::DeviceFolder() / "Halvo", "");
    }
    // Open yields a false value on success, hence the negation. The handle is a temporary, so the
    // probe does not keep the device for itself.
    static bool DeviceIsFree() { return !Platform::DeviceHandle().Open(u"\\\\.\\Halvo", true); }
#endif
    // The Windows path of `name` in the folder the test drops files into.
    std::u16string InPublic(std::u16string_view name) const { return publicPath_ + u"\\" + std::u16string(name); }

    // Members are destroyed in reverse order: the monitor goes first, then the recorder its
    // callback points to, and the root with the watched folders last. Keep this order when adding
    // members.
    Testing::MachineRoot root_;
    // Stays as it is except on Windows, where StartMonitor sets a new path at each start.
    std::u16string publicPath_ = u"C:\\Users\\Public";
    fs::path public_;
    Recorder recorder_;
    RealtimeMonitor monitor_;
};

TEST_F(RealtimeMonitorTest, FileLifecycleReachesTheCallbackWithWindowsPaths) {
    monitor_.SetFileEventCallback(recorder_.Callback());
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(StartMonitor());
    Touch(public_ / "a.txt", "hello");
    fs::rename(public_ / "a.txt", public_ / "b.txt");
    fs::remove(public_ / "b.txt");
    // Waiting for the last change is enough, because the earlier ones are delivered before it.
    const auto events = recorder_.WaitFor(Recorder::Has(FileEventType::Deleted, InPublic(u"b.txt")));
    const auto after = std::chrono::system_clock::now();

    const std::pair<FileEventType, std::u16string> expected[] = {
        {FileEventType::Created, InPublic(u"a.txt")},
        {FileEventType::Modified, InPublic(u"a.txt")},
        {FileEventType::Renamed, InPublic(u"b.txt")},
        {FileEventType::Deleted, InPublic(u"b.txt")},
    };
    // Each search begins where the last match was found, so the four events must appear in this
    // order while others may lie between them, such as a second Modified. No two entries are
    // equal, so one event cannot serve for both.
    auto from = events.begin();
    for (const auto& [type, path] : expected) {
        from = std::find_if(from, events.end(), [&](const FileEvent& e) { return e.type == type && e.path == path; });
        ASSERT_NE(from, events.end()) << "missing event of type " << static_cast<int>(type);
    }
    // Checked apart from the ordered list, so its place among the other events is left open.
    EXPECT_TRUE(Recorder::Contains(events, FileEventType::RenamedOldName, InPublic(u"a.txt")));
    for (const auto& e : events) {
        // The cast cuts `before` down to a whole tick and one more tick is allowed, so an event
        // stamped within the same tick as `before` still passes.
        EXPECT_GE(e.timestamp, std::chrono::time_point_cast<FileTicks>(before) - FileTicks(1));
        EXPECT_LE(e.timestamp, after);
        // Where the item lies: the same file as the Windows path names.
        EXPECT_EQ(e.nativePath, root_.Native(e.path));
    }
}

TEST_F(RealtimeMonitorTest, ExclusionsDropEventsWhosePathContainsThem) {
    monitor_.SetFileEventCallback(recorder_.Callback());
    ASSERT_TRUE(StartMonitor());
    // Made after the start and before the first exclusions are set, so the watch can take in the
    // new subfolder.
    fs::create_directories(public_ / "Temp");
    // In "C:\\Users\\Public" the last backslash is at index 8, so the name starts at index 9.
    const std::u16string folder = publicPath_.substr(publicPath_.rfind(u'\\') + 1);  // "Public"
    // The two flags say whether the Created event of the file in Temp, and of the one beside it,
    // should be missing under these exclusions.
    struct Case {
        std::vector<std::u16string> exclusions;
        bool tempDropped;
        bool keepDropped;
    } cases[] = {
        {{u"\\Temp\\"}, true, false},
        {{u"\\temp\\"}, false, false},  // case-sensitive
        {{u"nothing", folder + u"\\Temp"}, true, false},
        {{InPublic(u"Temp\\x.exe and more")}, false, false},  // longer than the path
        {{u""}, true, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Replaces the previous round's list while the monitor is running; there is no restart
        // between cases.
        monitor_.SetExclusions(c.exclusions);
        // The recorder is never emptied, so each round needs file names of its own: the first uses
        // x0.exe and keep0.exe. The single digit limits the table to ten cases. `round` has
        // already moved on when printed, so a failure in the first case shows 1.
        const std::u16string tag = std::u16string(1, static_cast<char16_t>(u'0' + round++));
        const std::u16string temp = InPublic(u"Temp\\x" + tag + u".exe");
        const std::u16string keep = InPublic(u"keep" + tag + u".exe");
        // The Temp file is made first, so once the event for `keep` has arrived, a missing Temp
        // event means it was dropped and not merely late.
        Touch(root_.Native(temp));
        Touch(root_.Native(keep));
        std::vector<FileEvent> events;
        // With both files excluded there is no event to wait for, so the test gives a wrong one
        // time to show up.
        if (c.keepDropped) {
            std::this_thread::sleep_for(milliseconds(1500));
            events = recorder_.Events();
        } else {
            events = recorder_.WaitFor(Recorder::Has(FileEventType::Created, keep));
        }
        EXPECT_EQ(Recorder::Contains(events, FileEventType::Created, keep), !c.keepDropped) << round;
        EXPECT_EQ(Recorder::Contains(events, FileEventType::Created, temp), !c.tempDropped) << round;
    }
}

TEST_F(RealtimeMonitorTest, StopIsPromptLeavesNoThreadAndClosesTheDevice) {
#if !defined(_WIN32)
    MakeDevice();
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    Testing::MakeRegistryKey("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services");
#endif
    monitor_.SetFileEventCallback(recorder_.Callback());
    // Taken before the start, as the later counts are relative to it: two more while running, for
    // the file and the registry watcher, and none after Stop.
    const std::size_t threads = ThreadCount();

    ASSERT_TRUE(StartMonitor());
    EXPECT_TRUE(monitor_.IsRunning());
    EXPECT_EQ(SettledThreadCount(threads + 2), threads + 2);
#if !defined(_WIN32)
    EXPECT_TRUE(monitor_.HasDevice());
    EXPECT_FALSE(DeviceIsFree());
    // A registry change only wakes the registry watcher.
    Testing::WriteRegistryDword("HKEY_LOCAL_MACHINE", "SYSTEM\\CurrentControlSet\\Services\\Evil", "Start", 2);
#endif
    std::this_thread::sleep_for(milliseconds(300));

    // Stop joins the watchers, so the time it takes shows how soon they notice the request while
    // waiting for changes.
    const auto start = steady_clock::now();
    EXPECT_TRUE(monitor_.Stop());
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(monitor_.IsRunning());
    EXPECT_FALSE(monitor_.HasDevice());
#if !defined(_WIN32)
    EXPECT_TRUE(DeviceIsFree());
#endif
    EXPECT_EQ(SettledThreadCount(threads), threads);

    // Counted after Stop has returned. A watcher still alive would add the new file's event within
    // the pause below.
    const std::size_t seen = recorder_.Events().size();
    Touch(public_ / "after-stop.exe");
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(recorder_.Events().size(), seen);
}

TEST_F(RealtimeMonitorTest, StartTwiceAndStopTwice) {
    const std::size_t threads = ThreadCount();
    EXPECT_TRUE(monitor_.Stop());  // not running
    EXPECT_TRUE(monitor_.Start());
    // Starting a running monitor succeeds and changes nothing: the count below still allows for
    // two watchers, not four.
    EXPECT_TRUE(monitor_.Start());
    EXPECT_EQ(SettledThreadCount(threads + 2), threads + 2);
    EXPECT_FALSE(monitor_.HasDevice());  // no driver: runs on without it
    EXPECT_TRUE(monitor_.IsRunning());
    EXPECT_TRUE(monitor_.Stop());
    EXPECT_TRUE(monitor_.Stop());
    EXPECT_FALSE(monitor_.IsRunning());
    EXPECT_EQ(SettledThreadCount(threads), threads);

    // And again: each start opens everything anew.
    monitor_.SetFileEventCallback(recorder_.Callback());
    ASSERT_TRUE(StartMonitor());
    Touch(public_ / "again.exe");
    EXPECT_TRUE(Recorder::Contains(recorder_.WaitFor(Recorder::Has(FileEventType::Created, InPublic(u"again.exe"))),
                                   FileEventType::Created, InPublic(u"again.exe")));
}

TEST_F(RealtimeMonitorTest, RefusedWatcherThreadLeavesTheMonitorStopped) {
#if !defined(_WIN32)
    MakeDevice();
#endif
    const std::size_t threads = ThreadCount();
    // With 1 the first watcher is refused. With 2 one thread is already running when the second is
    // refused, so Start must end and join it before raising.
    for (int nth : {1, 2}) {
        TestHooks::FailThreadStart(nth);
        try {
            monitor_.Start();
            ADD_FAILURE() << "Start did not raise for thread " << nth;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
        }
        EXPECT_FALSE(monitor_.IsRunning()) << nth;
        EXPECT_EQ(SettledThreadCount(threads), threads) << nth;
#if !defined(_WIN32)
        // The device file exists in this test, so this shows that the failed Start let go of the
        // device.
        EXPECT_TRUE(DeviceIsFree()) << nth;
#endif
    }
    // The hook is not reset here: this start relies on the refusal having been used up by the
    // failed one.
    EXPECT_TRUE(monitor_.Start());
    EXPECT_TRUE(monitor_.IsRunning());
    EXPECT_TRUE(monitor_.Stop());
}

#if !defined(_WIN32)
// On Windows the system folders are the machine's, which has them all.
TEST_F(RealtimeMonitorTest, AWatchedFolderThatMayNotBeReadIsToldAndTriedAgain) {
    // As nobody, "C:\\Program Files" of mode 000 cannot be opened; the
    // missing system folders are no one's concern. It is tried again every
    // sweep interval, so this takes about one.
    const fs::path programs = root_.MakeFolder(u"C:\\Program Files");
    fs::permissions(programs, fs::perms::none);
    // The body below runs without privileges and later changes the folder's mode, which then only
    // the owner may do.
    Testing::GiveToUnprivileged(root_.Path());
    // Root could read the folder in spite of its mode, and nothing would be refused.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::mutex m;
        std::condition_variable told;
        std::vector<FolderAccess> accesses;
        monitor_.SetFolderAccessCallback([&](const FolderAccess& a) {
            // The first report comes during Start and the second from a later sweep, so the list
            // is guarded. The test must not hold `m` while calling Start, or this callback would
            // block.
            std::lock_guard<std::mutex> guard(m);
            accesses.push_back(a);
            told.notify_all();
        });
        monitor_.SetFileEventCallback(recorder_.Callback());
        ASSERT_TRUE(monitor_.Start());
        {
            std::lock_guard<std::mutex> guard(m);
            ASSERT_EQ(accesses.size(), 1u);  // before Start returned
            EXPECT_EQ(accesses[0].path, u"C:\\Program Files");
            EXPECT_EQ(accesses[0].nativePath, programs);
            EXPECT_EQ(accesses[0].reason, std::make_error_code(std::errc::permission_denied).message());
        }
        // Only the folder made in SetUp could be opened. The missing system folders are neither
        // listed here nor reported above.
        EXPECT_THAT(monitor_.WatchedFolders(), ::testing::ElementsAre(u"C:\\Users"));
        fs::permissions(programs, fs::perms::owner_all);
        {
            std::unique_lock<std::mutex> lock(m);
            // The folder is tried again only at a sweep, so three intervals leave room for a slow
            // machine. The second report tells that the folder could now be opened.
            ASSERT_TRUE(told.wait_for(lock, RealtimeMonitor::kUnwatchedSweepInterval * 3,
                                      [&] { return accesses.size() == 2; }));
            EXPECT_EQ(accesses[1].path, u"C:\\Program Files");
            EXPECT_EQ(accesses[1].reason, "");
        }
        Touch(programs / "tool.exe");
        EXPECT_TRUE(Recorder::Contains(recorder_.WaitFor(Recorder::Has(FileEventType::Created, u"C:\\Program Files\\tool.exe")),
                                       FileEventType::Created, u"C:\\Program Files\\tool.exe"));
        // ElementsAre also checks the order: the folder opened later follows the one watched from
        // the start.
        EXPECT_THAT(monitor_.WatchedFolders(), ::testing::ElementsAre(u"C:\\Users", u"C:\\Program Files"));
        // The access callback refers to locals of this lambda, so the watchers must be joined
        // before those go out of scope.
        monitor_.Stop();
    }));
}

// The third of the four watched folders is the first that can be opened here. If paths were found
// by counting opened folders only, tool.exe would be reported under the name of a missing folder.
TEST_F(RealtimeMonitorTest, FoldersThatCannotBeOpenedDoNotShiftThePathsOfOthers) {
    // Only the last two watched folders exist.
    const fs::path x86 = root_.MakeFolder(u"C:\\Program Files (x86)");
    monitor_.SetFileEventCallback(recorder_.Callback());
    ASSERT_TRUE(monitor_.Start());
    Touch(x86 / "tool.exe");
    Touch(public_ / "doc.pdf");
    // The two files lie under different watches, so one condition covers both and their events may
    // come in either order.
    const auto events = recorder_.WaitFor([](const auto& all) {
        return Recorder::Contains(all, FileEventType::Created, u"C:\\Program Files (x86)\\tool.exe") &&
               Recorder::Contains(all, FileEventType::Created, u"C:\\Users\\Public\\doc.pdf");
    });
    EXPECT_TRUE(Recorder::Contains(events, FileEventType::Created, u"C:\\Program Files (x86)\\tool.exe"));
    EXPECT_TRUE(Recorder::Contains(events, FileEventType::Created, u"C:\\Users\\Public\\doc.pdf"));
}
#endif

TEST_F(RealtimeMonitorTest, EachWatchedFolderReportsUnderItsOwnPath) {
    const std::u16string folders[] = {u"C:\\Windows\\System32", u"C:\\Program Files",
                                      u"C:\\Program Files (x86)", u"C:\\Users"};
    for (const auto& folder : folders) root_.MakeFolder(folder);
    monitor_.SetFileEventCallback(recorder_.Callback());
    ASSERT_TRUE(StartMonitor());
    for (const auto& folder : folders) root_.WriteFile(folder + u"\\probe.exe", "x");
    // Ends early once each of the four folders has reported its probe. The loop below checks them
    // one by one, so that a failure names the folder.
    const auto events = recorder_.WaitFor([&](const auto& all) {
        return std::all_of(std::begin(folders), std::end(folders), [&](const std::u16string& folder) {
            return Recorder::Contains(all, FileEventType::Created, folder + u"\\probe.exe");
        });
    });
    for (const auto& folder : folders)
        EXPECT_TRUE(Recorder::Contains(events, FileEventType::Created, folder + u"\\probe.exe"))
            << std::string(folder.begin(), folder.end());
}

TEST_F(RealtimeMonitorTest, StopFromTheCallbackIsRefusedAndChangesNothing) {
    std::mutex m;
    std::error_code refused;
    // This runs on the watcher thread, which Stop would have to join. Stop refuses by raising an
    // error, and catching it here keeps it from leaving the callback.
    monitor_.SetFileEventCallback([&](const FileEvent&) {
        try {
            monitor_.Stop();
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> guard(m);
            refused = e.code();
        }
    });
    ASSERT_TRUE(StartMonitor());
    Touch(public_ / "trigger.txt");
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    // Polls until an error code is stored or five seconds have passed. Running out of time is no
    // failure here; the comparison after the loop then fails on the empty code.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m);
            if (refused || steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_EQ(refused, std::errc::resource_deadlock_would_occur);
    EXPECT_TRUE(monitor_.IsRunning());
    // From the test thread Stop works as usual. It also ends the callbacks before `m` and
    // `refused`, which they refer to, are destroyed.
    EXPECT_TRUE(monitor_.Stop());
}

// The monitor is never started here: threats reach the handler without any watcher.
TEST_F(RealtimeMonitorTest, ReportThreatCallsTheInstalledHandler) {
    monitor_.ReportThreat(u"C:\\x.exe", "nobody listens");  // no handler: nothing
    std::vector<std::pair<std::u16string, std::string>> calls;
    monitor_.SetThreatCallback([&](const std::u16string& path, const std::string& reason) {
        calls.emplace_back(path, reason);
    });
    monitor_.ReportThreat(u"C:\\Users\\Public\\x.exe", "EICAR-Test-File");
    // Read without a lock or a wait, since the handler has run by the time ReportThreat returns.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, u"C:\\Users\\Public\\x.exe");
    EXPECT_EQ(calls[0].second, "EICAR-Test-File");
}

TEST_F(RealtimeMonitorTest, AnOverflowAsksForARescanAfterTheChangesThatCame) {
#if defined(_WIN32)
    // The watch's buffer of 64 KiB holds about two thousand such changes.
    const std::size_t files = 6000;
#else
    std::size_t queueLimit = 16384;
    // If the file cannot be opened, the read leaves the default above untouched.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    // The number of files grows with the limit, so a large queue would make the test too slow. At
    // 16384 the line below gives 8292 files, which queue 16584 events, 200 more than fit.
    if (queueLimit > 100000) GTEST_SKIP() << "the change queue holds " << queueLimit << " events";
    // Each new file queues a creation and a close-after-write.
    const std::size_t files = queueLimit / 2 + 100;
#endif

    // The first event holds the watcher long enough for the queue to fill.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<FileEvent> events;
    std::vector<FolderRescan> rescans;
    bool held = false;
    bool released = false;
    // A monitor of its own, declared after the locals its callbacks capture, so it is destroyed
    // before them even when an assertion returns early.
    RealtimeMonitor monitor;
    monitor.SetFileEventCallback([&](const FileEvent& e) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!held) {
            held = true;
            changed.notify_all();
            // Waiting releases the mutex, so the test thread can see `held` and later set
            // `released`. The time limit lets the watcher go on by itself if the test gives up
            // before releasing it.
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        }
        events.push_back(e);
    });
    monitor.SetRescanCallback([&](const FolderRescan& r) {
        std::lock_guard<std::mutex> lock(mutex);
        rescans.push_back(r);
        changed.notify_all();
    });
    ASSERT_TRUE(StartMonitor(monitor));
    const auto before = fs::file_time_type::clock::now();
    Touch(public_ / "first.txt");
    {
        // Once `held` is set the watcher sits in the callback and reads no more changes, so the
        // files made next pile up in the queue.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return held; }));
    }
    // The files are empty so that no write adds to the events counted on for each of them.
    for (std::size_t i = 0; i < files; ++i) Touch(public_ / ("f" + std::to_string(i)), "");
    {
        std::unique_lock<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
        // (Under Wine the sweep of the folders it cannot watch comes too.)
        const auto overflow = [&] {
            return std::find_if(rescans.begin(), rescans.end(),
                                [](const FolderRescan& r) { return r.reason == RescanReason::Overflow; });
        };
        // `overflow` returns an iterator into `rescans`, which the callback may grow. It is
        // therefore called only under the lock, and the reference below is used before the lock is
        // released.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return overflow() != rescans.end(); }))
            << events.size() << " events";
        const FolderRescan& r = *overflow();
        EXPECT_TRUE(r.first);
        EXPECT_EQ(r.watchedFolder, u"C:\\Users");
        ASSERT_EQ(r.folders.size(), 1u);
        EXPECT_EQ(r.folders[0].path, u"C:\\Users");
        EXPECT_EQ(r.folders[0].nativePath, root_.Native(u"C:\\Users"));
        // From before the changes that may be lost.
        EXPECT_LE(r.since, before + std::chrono::milliseconds(100));
#if !defined(_WIN32)
        // What came before the overflow was handed on first. (Windows drops
        // the changes of a read that overflowed, these among them.)
        EXPECT_TRUE(Recorder::Contains(events, FileEventType::Created, InPublic(u"f0")));
#endif
    }
    // Called after the lock above is released: Stop joins the watcher, which may need the mutex to
    // finish a callback.
    monitor.Stop();
}

}  // namespace
}  // namespace Halvo::Protection
