/*
 * Runs a RealtimeScanQueue on its real worker thread, with waits of fractions of a second, and
 * checks what it scans, when, and what it does with the rest. A test notes changes on its own
 * thread; the worker later calls back into a Sink, which logs the calls under a mutex and wakes
 * the waiting test. Lower bounds on times check the queue's promises, while upper bounds leave
 * slack for a busy machine. Since a scan too many shows only by its absence, many tests sleep on
 * for a few quiet periods before they compare the final list. Hooks and sinks are declared before
 * the queue that calls them, so they outlive it.
 */
#include "protection/realtime_scan_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/host.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Protection {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records the scans and drop reports the worker makes.
class Sink {
public:
    // One call of the scan function that ran to its end. `when` is taken after the hook has
    // returned, so a slow hook makes it later than the start of the scan.
    struct Scan {
        std::filesystem::path native;
        std::u16string path;
        Clock::time_point when;
        std::thread::id thread;
    };

    // The returned function keeps a pointer to this sink, so the sink must outlive the queue it is
    // given to. `before` stands in for the work of a scan: it may sleep, throw or call back into
    // the queue.
    RealtimeScanQueue::ScanFunction ScanFunction(std::function<void(const std::u16string&)> before = {}) {
        return [this, before](const std::filesystem::path& native, const std::u16string& path) {
            // Runs before the mutex is taken, so a slow hook does not block a test that reads the
            // sink meanwhile. If it throws, the lines below are skipped and the scan is not
            // recorded.
            if (before) before(path);
            std::lock_guard<std::mutex> guard(mutex_);
            scans_.push_back({native, path, Clock::now(), std::this_thread::get_id()});
            changed_.notify_all();
        };
    }
    // Adds both numbers into one, so the tests check how many changes found no place, not how they
    // split into deferred and lost.
    RealtimeScanQueue::DropFunction DropFunction() {
        return [this](std::size_t deferred, std::size_t lost) {
            std::lock_guard<std::mutex> guard(mutex_);
            drops_.push_back(deferred + lost);
            changed_.notify_all();
        };
    }
    // Waits up to 5 s for `count` scans.
    std::vector<Scan> WaitForScans(std::size_t count) {
        // Comes back early once enough scans are in, and after 5 s with whatever there is. The
        // result can therefore be shorter than `count`, or longer if more scans came in, and
        // callers that need an exact number must check it.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return scans_.size() >= count; });
        return scans_;
    }
    // A copy of the shown paths in the order they were scanned, taken at once without waiting.
    std::vector<std::u16string> Paths() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::u16string> out;
        for (const auto& s : scans_) out.push_back(s.path);
        return out;
    }
    // Waits for the first drop report, up to 5 s; the result is empty if none came.
    std::vector<std::size_t> WaitForDrops() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !drops_.empty(); });
        return drops_;
    }

private:
    // Guards both vectors: the worker appends to them while the test thread reads. Readers get
    // copies, so they hold no reference into a vector that may still grow.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Scan> scans_;
    std::vector<std::size_t> drops_;
};

// Notes a change of the file whose native path spells `path` alike.
void Note(RealtimeScanQueue& queue, const std::u16string& path) {
    queue.NoteChanged(std::filesystem::path(path), path);
}

// Short enough for a test, yet far enough apart to tell a scan after 100 ms of quiet from one
// forced by the 600 ms limit. Limits not set here keep their defaults.
RealtimeScanQueue::Limits Quick() {
    RealtimeScanQueue::Limits l;
    l.quietPeriod = milliseconds(100);
    l.maxDelay = milliseconds(600);
    return l;
}

TEST(RealtimeScanQueueTest, ChangesToOneFileAreScannedOnceAfterTheyStop) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    Clock::time_point last;
    // Eight notes 20 ms apart take about 160 ms, longer than the quiet period. A queue that
    // counted from the first note would scan in the middle of the loop; each note has to start the
    // wait anew.
    for (int i = 0; i < 8; ++i) {
        // Read before the note, so the gap measured below can only come out longer than the real
        // one and the lower bound cannot fail by rounding.
        last = Clock::now();
        Note(queue, u"C:\\Users\\a.exe");
        std::this_thread::sleep_for(milliseconds(20));
    }
    const auto scans = sink.WaitForScans(1);
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_GE(scans[0].when - last, milliseconds(100));
    // The scan belongs on the worker, not on the thread that reports the change.
    EXPECT_NE(scans[0].thread, std::this_thread::get_id());
    // Three quiet periods more: a second scan of the same file would have turned up by then.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_THAT(sink.Paths(), ElementsAre(u"C:\\Users\\a.exe"));
}

TEST(RealtimeScanQueueTest, AFileThatNeverStopsChangingIsStillScanned) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    const auto first = Clock::now();
    // Notes come every 30 ms, so 100 ms of quiet never occur on a machine that keeps pace, and the
    // loop runs well past the 600 ms limit. Only that limit can bring about a scan before the loop
    // ends.
    while (Clock::now() - first < milliseconds(1500)) {
        Note(queue, u"C:\\Users\\busy.log.exe");
        std::this_thread::sleep_for(milliseconds(30));
    }
    // Several scans may have been made by now; the first one is what counts.
    const auto scans = sink.WaitForScans(1);
    ASSERT_FALSE(scans.empty());
    // By the longest delay (600 ms) plus the quiet period, with some slack.
    EXPECT_LT(scans[0].when - first, milliseconds(1200));
}

TEST(RealtimeScanQueueTest, AHeldFileIsTriedAgainWithBackOffUntilItCanBeReadOrTimeIsUp) {
    RealtimeScanQueue::Limits limits = Quick();
    limits.heldFirstWait = milliseconds(100);
    limits.heldLongestWait = milliseconds(400);
    limits.heldFor = milliseconds(1500);
    // The hook needs the queue, and the queue is built from the hook. The pointer is filled in
    // before Start, so the worker does not meet it as null.
    RealtimeScanQueue* self = nullptr;
    // Guards the counters below, which the hook changes on the worker while the test reads and
    // resets them.
    std::mutex mutex;
    std::vector<Clock::time_point> tries;  // of the held file
    int readableAfter = 3;                 // tries; a large number: never
    std::vector<bool> gaveUp;
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction([&](const std::u16string& path) {
                                std::lock_guard<std::mutex> guard(mutex);
                                tries.push_back(Clock::now());
                                // The present try is already counted: with 3, tries one to three
                                // ask for another and the fourth does not, which stands for a file
                                // that could be read. RetryLater returns false when the queue will
                                // not try again, so `true` in gaveUp means given up.
                                if (static_cast<int>(tries.size()) <= readableAfter)
                                    gaveUp.push_back(!self->RetryLater(std::filesystem::path(path), path));
                            }),
                            sink.DropFunction(), limits);
    self = &queue;
    queue.Start();
    Note(queue, u"C:\\Users\\setup.exe");
    // Held for three tries, read at the fourth.
    ASSERT_EQ(sink.WaitForScans(4).size(), 4u);
    {
        std::lock_guard<std::mutex> guard(mutex);
        ASSERT_EQ(tries.size(), 4u);
        // The waits double (100, 200, 400 ms, each plus the quiet period).
        EXPECT_GE(tries[1] - tries[0], milliseconds(100));
        EXPECT_GE(tries[2] - tries[1], milliseconds(200));
        EXPECT_GE(tries[3] - tries[2], milliseconds(400));
        EXPECT_EQ(gaveUp, std::vector<bool>(3, false));
    }
    // The queue forgets the file once the scan call has returned, a moment
    // after the sink saw the fourth try.
    for (const auto until = Clock::now() + std::chrono::seconds(5); queue.HeldCount() != 0 && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(queue.HeldCount(), 0u);
    // Longer than the longest wait (400 ms) plus the quiet period, so one more try would fall
    // within it.
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(sink.Paths().size(), 4u);  // read once: not tried again

    // Never readable: given up once the 1.5 s are over, then left alone.
    {
        // Reset under the lock, as the worker reads the same variables. The next file has another
        // path, so it starts with a first wait of its own.
        std::lock_guard<std::mutex> guard(mutex);
        tries.clear();
        gaveUp.clear();
        readableAfter = 1000;
    }
    Note(queue, u"C:\\Users\\held.exe");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The newest answer is enough, as giving up is the last thing that happens to the
            // file.
            if (!gaveUp.empty() && gaveUp.back()) break;
        }
        ASSERT_LT(Clock::now(), deadline) << "never given up";
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_GE(tries.back() - tries.front(), milliseconds(1500));
    // With waits of 100, 200, 400 and 400 ms, each plus 100 ms of quiet, tries fall near 0, 200,
    // 500, 1000 and 1500 ms. Ten leaves room; retrying after the quiet period alone would need
    // about fifteen.
    EXPECT_LE(tries.size(), 10u);  // backed off, not spun
    EXPECT_EQ(std::count(gaveUp.begin(), gaveUp.end(), true), 1);
    EXPECT_EQ(queue.HeldCount(), 0u);
}

TEST(RealtimeScanQueueTest, ForgottenFilesAreNotScanned) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    Note(queue, u"C:\\Users\\gone.exe");
    Note(queue, u"C:\\Users\\kept.exe");
    // Comes well within the quiet period, so the file is still waiting and can be taken back.
    queue.Forget(std::filesystem::path(u"C:\\Users\\gone.exe"));
    // A path that was not noted must be accepted and must leave the other entries alone.
    queue.Forget(std::filesystem::path(u"C:\\Users\\never-seen.exe"));
    sink.WaitForScans(1);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_THAT(sink.Paths(), ElementsAre(u"C:\\Users\\kept.exe"));
}

TEST(RealtimeScanQueueTest, FilesThatShowAlikeAreToldApartByWhereTheyLie) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    // Names that are not UTF-8 both show with U+FFFD.
    const std::u16string shown = u"C:\\Users\\bad\uFFFD.exe";
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so both names are shown alike. The queue has
    // to tell entries apart by the native path: going by the shown one would merge these two into
    // one scan.
    queue.NoteChanged("/drive_c/Users/bad\xff.exe", shown);
    queue.NoteChanged("/drive_c/Users/bad\xfe.exe", shown);
    // Would be shown the same way but lies elsewhere, so neither waiting file may be forgotten.
    queue.Forget("/drive_c/Users/bad\xfd.exe");
    const auto scans = sink.WaitForScans(2);
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].native, "/drive_c/Users/bad\xff.exe");
    EXPECT_EQ(scans[1].native, "/drive_c/Users/bad\xfe.exe");
    EXPECT_EQ(scans[0].path, shown);
    EXPECT_EQ(scans[1].path, shown);
}

TEST(RealtimeScanQueueTest, FilesWaitingInARenamedFolderWaitOnUnderItsNewName) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    Note(queue, u"/c/Users/x/evil.exe");
    Note(queue, u"/c/Users/x/deep/er.exe");
    // "/c/Users/x" is a prefix of this as text but not as a folder, so a rename that compared
    // characters alone would move it by mistake.
    Note(queue, u"/c/Users/xy/sibling.exe");  // not below x
    Note(queue, u"/c/Users/y/deep/er.exe");   // already waiting under the new name
    queue.RenameFolder("/c/Users/x", "/c/Users/y", u"/c/Users/x", u"/c/Users/y");
    // Four notes, three entries: x/deep/er.exe becomes y/deep/er.exe, which was waiting already,
    // and the two become one.
    EXPECT_EQ(queue.PendingCount(), 3u);
    sink.WaitForScans(3);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_THAT(sink.Paths(),
                UnorderedElementsAre(u"/c/Users/y/evil.exe", u"/c/Users/y/deep/er.exe", u"/c/Users/xy/sibling.exe"));
    // The native paths must have moved along with the shown ones, or the scan would open a file
    // that is no longer there.
    std::vector<std::filesystem::path> natives;
    for (const auto& scan : sink.WaitForScans(3)) natives.push_back(scan.native);
    EXPECT_THAT(natives, UnorderedElementsAre("/c/Users/y/evil.exe", "/c/Users/y/deep/er.exe", "/c/Users/xy/sibling.exe"));
}

TEST(RealtimeScanQueueTest, BacklogIsBoundedAndDropsAreReportedOnceItEmpties) {
    Sink sink;
    RealtimeScanQueue::Limits limits = Quick();
    limits.maxPending = 3;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), limits);
    queue.Start();
    // Five files for three places, noted far faster than the quiet period runs out: a, b and c
    // wait, d and e find the backlog full.
    for (char16_t c = u'a'; c <= u'e'; ++c) Note(queue, u"C:\\Users\\" + std::u16string(1, c) + u".exe");
    EXPECT_EQ(queue.PendingCount(), 3u);
    // 5 - 3 = 2, told in one report. It comes once the backlog has emptied, which is why the scans
    // can be compared next without waiting for them.
    EXPECT_THAT(sink.WaitForDrops(), ElementsAre(2u));
    EXPECT_THAT(sink.Paths(), UnorderedElementsAre(u"C:\\Users\\a.exe", u"C:\\Users\\b.exe", u"C:\\Users\\c.exe"));
}

// A folder looked through: which files count as changed since a time.
TEST(RealtimeScanQueueTest, AFolderNotedAsChangedYieldsTheFilesChangedSince) {
    namespace fs = std::filesystem;
    Testing::MachineRoot root;
    const fs::path top = root.MakeFolder(u"C:\\Swept");
    // Read before the files are written, so their fresh stamps lie after the limit used below, ten
    // minutes before this, and hourAgo lies before it.
    const auto now = fs::file_time_type::clock::now();
    const auto hourAgo = now - std::chrono::hours(1);
    // All files are written before any stamp is set back, since adding an entry renews the stamp
    // of its folder.
    root.WriteFile(u"C:\\Swept\\quiet\\stale.exe", "x");
    root.WriteFile(u"C:\\Swept\\quiet\\edited.exe", "x");
    root.WriteFile(u"C:\\Swept\\busy\\moved-in.exe", "x");
    root.WriteFile(u"C:\\Swept\\quiet\\deeper\\new.exe", "x");
    // Old stamps everywhere but on edited.exe, new.exe and the folder busy
    // (an entry was added there, however old it is).
    for (const char* old : {"quiet/stale.exe", "busy/moved-in.exe", "quiet/deeper", "quiet", ""})
        ASSERT_TRUE(Testing::SetLastWriteTime(top / old, hourAgo)) << old;

    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), Quick());
    queue.Start();
    // A scan right after a write does not tell which came first.
    std::this_thread::sleep_for(milliseconds(300));
    // Yields three of the four files: edited.exe and new.exe by their own stamps, moved-in.exe by
    // that of its folder. new.exe lies in folders with old stamps, so an old folder must still be
    // entered. stale.exe is old and so is its folder.
    ASSERT_TRUE(queue.NoteFolderChanged(top, u"C:\\Swept", true, now - std::chrono::minutes(10)));
    sink.WaitForScans(3);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_THAT(sink.Paths(), UnorderedElementsAre(u"C:\\Swept\\quiet\\edited.exe", u"C:\\Swept\\busy\\moved-in.exe",
                                                   u"C:\\Swept\\quiet\\deeper\\new.exe"));
    EXPECT_EQ(queue.PendingFolderCount(), 0u);

    // Looked through again: what was scanned since its last write is not
    // scanned twice; only what changed meanwhile is.
    std::this_thread::sleep_for(milliseconds(300));
    // Written in place, so the file gets a new stamp, later than its last scan. The folder busy
    // still counts as changed, but moved-in.exe has been scanned since and is left out.
    root.WriteFile(u"C:\\Swept\\quiet\\edited.exe", "y");
    ASSERT_TRUE(queue.NoteFolderChanged(top, u"C:\\Swept", true, now - std::chrono::minutes(10)));
    sink.WaitForScans(4);
    std::this_thread::sleep_for(milliseconds(300));
    // The three from before and edited.exe once more.
    EXPECT_EQ(sink.Paths().size(), 4u) << ::testing::PrintToString(sink.Paths());
}

TEST(RealtimeScanQueueTest, ChangesBeyondAFullBacklogAreFoundThroughTheirFolder) {
    Testing::MachineRoot root;
    // Real files, as those that find no place can be found again only by looking on disk.
    std::vector<std::filesystem::path> files;
    for (char c = 'a'; c <= 'f'; ++c)
        files.push_back(root.WriteFile(u"C:\\Full\\" + std::u16string(1, c) + u".exe", "x"));
    Sink sink;
    RealtimeScanQueue::Limits limits = Quick();
    limits.maxPending = 2;
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), limits);
    queue.Start();
    std::this_thread::sleep_for(milliseconds(300));  // see above
    for (std::size_t i = 0; i < files.size(); ++i)
        queue.NoteChanged(files[i], u"C:\\Full\\" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u".exe");
    // a and b wait; c to f find the backlog full.
    EXPECT_EQ(queue.PendingCount(), 2u);
    // 6 - 2 = 4, reported although the look through the folder finds those files after all.
    EXPECT_THAT(sink.WaitForDrops(), ElementsAre(4u));
    sink.WaitForScans(6);
    std::this_thread::sleep_for(milliseconds(300));
    // Each once: the look through the folder comes upon a and b as well, and must not have them
    // scanned again.
    EXPECT_THAT(sink.Paths(), UnorderedElementsAre(u"C:\\Full\\a.exe", u"C:\\Full\\b.exe", u"C:\\Full\\c.exe",
                                                   u"C:\\Full\\d.exe", u"C:\\Full\\e.exe", u"C:\\Full\\f.exe"));
}

TEST(RealtimeScanQueueTest, StopIsPromptDropsTheBacklogAndIgnoresLaterChanges) {
    Sink sink;
    RealtimeScanQueue::Limits limits = Quick();
    // So long that nothing noted here falls due during the test. Stop must wake a worker that
    // waits for seconds, and must throw away what it waited for.
    limits.quietPeriod = std::chrono::seconds(10);
    RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), limits);
    // A change noted while the worker does not run is not kept for later.
    Note(queue, u"C:\\Users\\before-start.exe");
    EXPECT_EQ(queue.PendingCount(), 0u);
    queue.Start();
    EXPECT_TRUE(queue.IsRunning());
    Note(queue, u"C:\\Users\\x.exe");
    EXPECT_EQ(queue.PendingCount(), 1u);
    const auto start = Clock::now();
    queue.Stop();
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_FALSE(queue.IsRunning());
    EXPECT_EQ(queue.PendingCount(), 0u);
    Note(queue, u"C:\\Users\\y.exe");
    EXPECT_EQ(queue.PendingCount(), 0u);
    // A second Stop must do no harm.
    queue.Stop();
    EXPECT_TRUE(sink.Paths().empty());
}

TEST(RealtimeScanQueueTest, AFailingScanDoesNotEndTheWorkerNorHoldTheCaller) {
    Sink sink;
    RealtimeScanQueue queue(sink.ScanFunction([](const std::u16string& path) {
                                // Thrown on the worker before the sink records anything, so
                                // bad.exe is missing from the list below. Let through, the
                                // exception would end the process.
                                if (path == u"C:\\Users\\bad.exe") throw std::runtime_error("cannot read");
                                if (path == u"C:\\Users\\slow.exe") std::this_thread::sleep_for(milliseconds(500));
                            }),
                            sink.DropFunction(), Quick());
    queue.Start();
    Note(queue, u"C:\\Users\\bad.exe");
    Note(queue, u"C:\\Users\\slow.exe");
    // Both files fall due at about 100 ms and the slow scan lasts 500 ms, so 250 ms lies inside
    // it.
    std::this_thread::sleep_for(milliseconds(250));  // the slow scan is running now
    const auto before = Clock::now();
    Note(queue, u"C:\\Users\\good.exe");
    // About 350 ms of the slow scan are left: a NoteChanged that waited for it would go over this
    // limit.
    EXPECT_LT(Clock::now() - before, milliseconds(100));
    sink.WaitForScans(2);
    EXPECT_THAT(sink.Paths(), ElementsAre(u"C:\\Users\\slow.exe", u"C:\\Users\\good.exe"));
}

#if !defined(_WIN32)
TEST(RealtimeScanQueueTest, FoldersALookThroughCannotReadAreToldOnceAndAgainWhenReadableOrGone) {
    namespace fs = std::filesystem;
    using Told = std::pair<std::u16string, std::string>;
    Testing::MachineRoot root;
    const fs::path top = root.MakeFolder(u"C:\\Swept");
    root.WriteFile(u"C:\\Swept\\open\\a.exe", "x");
    root.WriteFile(u"C:\\Swept\\locked\\b.exe", "x");   // cannot be opened
    root.WriteFile(u"C:\\Swept\\noexec\\c.exe", "x");   // listed, entries cannot be examined
    root.MakeFolder(u"C:\\Swept\\gone");                 // cannot be opened, then removed
    // A link whose target's kind cannot be told: the link is named, not
    // the folder that holds it.
    root.WriteFile(u"C:\\Hidden\\d.exe", "x");
    fs::create_symlink(root.Native(u"C:\\Hidden\\d.exe"), top / "link.exe");
    // Ownership goes over before the permissions are taken away, as the other user must own the
    // folders to open them up again further down.
    Testing::GiveToUnprivileged(root.Path());
    fs::permissions(root.Native(u"C:\\Hidden"), fs::perms::none);
    fs::permissions(top / "locked", fs::perms::none);
    // Read without search permission: the names can be listed, but asking about any entry fails.
    fs::permissions(top / "noexec", fs::perms::owner_read);
    fs::permissions(top / "gone", fs::perms::none);

    // Permission bits do not stop root, so the queue runs as another user; as root it would find
    // no unreadable folder.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::mutex mutex;
        std::vector<Told> told;
        std::vector<fs::path> natives;
        Sink sink;
        RealtimeScanQueue::Limits limits = Quick();
        // How soon an unreadable folder is tried again without being noted; the last part of the
        // test relies on it.
        limits.unreadableRetry = milliseconds(300);
        RealtimeScanQueue queue(sink.ScanFunction(), sink.DropFunction(), limits);
        // Set before Start, so the first look through reports to it already. `why` carries the
        // system's error text, or is empty once the folder is readable or gone.
        queue.SetFolderAccessFunction([&](const fs::path& native, const std::u16string& path, const std::string& why) {
            std::lock_guard<std::mutex> guard(mutex);
            told.emplace_back(path, why);
            natives.push_back(native);
        });
        queue.Start();
        // Notes the folder and waits up to 5 s (500 times 10 ms) until it has been looked through.
        // Changes count from the present moment, so files from earlier do not matter here. A
        // failing ASSERT leaves only this lambda, not the test.
        const auto sweep = [&](const fs::path& folder) {
            ASSERT_TRUE(queue.NoteFolderChanged(folder, u"C:\\Swept", true, fs::file_time_type::clock::now()));
            for (int i = 0; i < 500 && queue.PendingFolderCount() != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
            ASSERT_EQ(queue.PendingFolderCount(), 0u);
        };
        // Hands over the reports and empties the list, so each call shows just what came since the
        // last one.
        const auto takeTold = [&] {
            std::lock_guard<std::mutex> guard(mutex);
            return std::exchange(told, {});
        };
        // Taken from the system's own error table, so the comparison does not depend on its
        // wording.
        const std::string denied = std::make_error_code(std::errc::permission_denied).message();

        sweep(top);
        EXPECT_THAT(takeTold(), UnorderedElementsAre(Told{u"C:\\Swept\\locked", denied},
                                                     Told{u"C:\\Swept\\noexec", denied},
                                                     Told{u"C:\\Swept\\gone", denied},
                                                     Told{u"C:\\Swept\\link.exe", denied}));
        {
            std::lock_guard<std::mutex> guard(mutex);
            EXPECT_THAT(natives, ::testing::Contains(top / "locked"));
        }
        // Looked through again, still unreadable: nothing more is said.
        sweep(top);
        EXPECT_THAT(takeTold(), ::testing::IsEmpty());

        // Opened up or removed: each told once as readable.
        fs::permissions(top / "locked", fs::perms::owner_all);
        fs::permissions(top / "noexec", fs::perms::owner_all);
        fs::remove(top / "gone");
        fs::permissions(root.Native(u"C:\\Hidden"), fs::perms::owner_all);
        // The queue's own retry may come upon an opened folder before this look through does.
        // Either way it is told once, and takeTold gathers both.
        sweep(top);
        EXPECT_THAT(takeTold(), UnorderedElementsAre(Told{u"C:\\Swept\\locked", ""}, Told{u"C:\\Swept\\noexec", ""},
                                                     Told{u"C:\\Swept\\gone", ""}, Told{u"C:\\Swept\\link.exe", ""}));

        // The folder looked through itself.
        fs::permissions(top, fs::perms::none);
        // Only the folder itself is told: with it closed, its entries cannot be reached at all.
        sweep(top);
        EXPECT_THAT(takeTold(), ::testing::ElementsAre(Told{u"C:\\Swept", denied}));
        fs::permissions(top, fs::perms::owner_all);
        sweep(top);
        EXPECT_THAT(takeTold(), ::testing::ElementsAre(Told{u"C:\\Swept", ""}));

        // Met by one look through only: looked at again by itself until it
        // can be read, and what was written there meanwhile is scanned.
        fs::permissions(top / "locked", fs::perms::owner_write | fs::perms::owner_exec);
        sweep(top);
        EXPECT_THAT(takeTold(), ::testing::ElementsAre(Told{u"C:\\Swept\\locked", denied}));
        // Write and search permission are enough to create a file by name, though the folder
        // cannot be listed. The look through could not have seen this file.
        std::ofstream(top / "locked" / "new.exe") << "x";
        fs::permissions(top / "locked", fs::perms::owner_all);
        std::vector<Told> later;
        // No sweep here: the report has to come from the queue's own retry, due every 300 ms.
        for (int i = 0; i < 500 && later.empty(); ++i) {
            std::this_thread::sleep_for(milliseconds(10));
            later = takeTold();
        }
        EXPECT_THAT(later, ::testing::ElementsAre(Told{u"C:\\Swept\\locked", ""}));
        const std::u16string added = u"C:\\Swept\\locked\\new.exe";
        const auto scannedAdded = [&] {
            const auto paths = sink.Paths();
            return std::find(paths.begin(), paths.end(), added) != paths.end();
        };
        // The folder is told as readable before its files have gone through their quiet period, so
        // the scan is waited for separately.
        for (int i = 0; i < 500 && !scannedAdded(); ++i) std::this_thread::sleep_for(milliseconds(10));
        EXPECT_THAT(sink.Paths(), ::testing::Contains(added));
        queue.Stop();
    }));
}
#endif

}  // namespace
}  // namespace Halvo::Protection
