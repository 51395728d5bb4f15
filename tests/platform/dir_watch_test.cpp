/*
 * Checks DirWatch against real folders, which a machine root maps from drive paths such as
 * C:\Users to native ones. A typical test makes its folders, opens the watch, and only then
 * changes the tree through the file system, so that what the watch reports can come from those
 * changes alone. ReadUntil gathers the reported changes until an awaited one arrives, and matchers
 * then compare them with values built by the small helpers below. Waiting for the last change a
 * test makes also brings in the earlier ones. Overflow, a used-up watch limit and waits
 * interrupted by signals are provoked on purpose.
 */
#include "platform/dir_watch.h"
#include "platform/testing.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Platform {

void PrintTo(const DirChange& c, std::ostream* os) {
    *os << "{" << c.action << ", ";
    for (char16_t u : c.name) *os << (u < 0x80 ? static_cast<char>(u) : '?');
    *os << ", " << c.nativeName << "}";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::IsSupersetOf;

// A change whose native name is spelt as its wide name, with "/" separators.
DirChange Change(std::uint32_t action, std::u16string n) {
    std::u16string native = n;
    // "Public\a.txt" becomes the native "Public/a.txt". A native name that itself contains a
    // backslash, or a byte that is not valid text, cannot be built this way.
    std::replace(native.begin(), native.end(), u'\\', u'/');
    return {action, std::move(n), fs::path(native)};
}
DirChange Added(std::u16string n) { return Change(kDirActionAdded, std::move(n)); }
DirChange Removed(std::u16string n) { return Change(kDirActionRemoved, std::move(n)); }
DirChange Modified(std::u16string n) { return Change(kDirActionModified, std::move(n)); }
DirChange OldName(std::u16string n) { return Change(kDirActionRenamedOldName, std::move(n)); }
DirChange NewName(std::u16string n) { return Change(kDirActionRenamedNewName, std::move(n)); }

// The stream is a temporary, so the file is created, written and closed by the time this returns.
// Empty content still creates and closes the file but writes no bytes.
void Touch(const fs::path& p, std::string_view content = "x") {
    std::ofstream(p, std::ios::binary) << content;
}

class DirWatchTest : public ::testing::Test {
protected:
    // Belongs to the fixture and so outlives the DirWatch objects, which are locals of the test
    // bodies.
    Testing::MachineRoot root_;

    // Reads until `done` holds for everything read so far, or 5 s passed.
    static std::vector<DirChange> ReadUntil(DirWatch& watch,
                                            const std::function<bool(const std::vector<DirChange>&)>& done) {
        std::vector<DirChange> all;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The list is never cleared between rounds, so done sees earlier rounds too. On a timeout
        // the changes that came are returned and the caller's own check fails with them. A status
        // other than kOk fails the test but does not end the loop.
        while (!done(all) && std::chrono::steady_clock::now() < deadline)
            EXPECT_EQ(watch.Read(milliseconds(100), all), DirReadStatus::kOk);
        return all;
    }
    // The change is captured by value because callers pass a temporary, and the predicate is used
    // for as long as ReadUntil runs. The match is on the whole DirChange, not on its name alone.
    static auto Has(const DirChange& c) {
        return [c](const std::vector<DirChange>& all) { return std::find(all.begin(), all.end(), c) != all.end(); };
    }
};

TEST_F(DirWatchTest, FileLifecycleGivesEachActionInOrder) {
    const fs::path pub = root_.MakeFolder(u"C:\\Users\\Public");
    DirWatch watch;
    // Open returns an error that is false on success, hence ASSERT_FALSE throughout. The watch
    // must be open before the first Touch, or the creation of a.txt would go unseen.
    ASSERT_FALSE(watch.Open(u"C:\\Users"));
    Touch(pub / "a.txt", "hello");
    fs::rename(pub / "a.txt", pub / "b.txt");
    fs::remove(pub / "b.txt");
    const auto all = ReadUntil(watch, Has(Removed(u"Public\\b.txt")));
    const std::vector<DirChange> expected = {Added(u"Public\\a.txt"), Modified(u"Public\\a.txt"),
                                             OldName(u"Public\\a.txt"), NewName(u"Public\\b.txt"),
                                             Removed(u"Public\\b.txt")};
    // Each expected change, in this order (writes may add more modifications).
    auto from = all.begin();
    // The search resumes at the previous match rather than after it, which is enough because the
    // five expected changes all differ. Extra changes between two matches are skipped; a change
    // that came too early is not found and fails the assertion.
    for (const DirChange& c : expected) {
        from = std::find(from, all.end(), c);
        ASSERT_NE(from, all.end()) << ::testing::PrintToString(c) << " in " << ::testing::PrintToString(all);
    }
}

TEST_F(DirWatchTest, NewSubfoldersAreWatchedAndWhatTheyAlreadyHoldIsReported) {
    const fs::path users = root_.MakeFolder(u"C:\\Users");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Users"));
    // Made faster than a watch can follow: the file exists before X\Y's watch.
    fs::create_directories(users / "X" / "Y");
    Touch(users / "X" / "Y" / "early.exe");
    auto all = ReadUntil(watch, Has(Added(u"X\\Y\\early.exe")));
    EXPECT_THAT(all, IsSupersetOf({Added(u"X"), Added(u"X\\Y"), Added(u"X\\Y\\early.exe")}));

    // The first file could have been found by listing the new folder. This one is made after that
    // report, so it arrives only if X\Y really has a watch by now.
    Touch(users / "X" / "Y" / "late.exe");
    all = ReadUntil(watch, Has(Added(u"X\\Y\\late.exe")));
    EXPECT_THAT(all, Contains(Added(u"X\\Y\\late.exe")));
}

TEST_F(DirWatchTest, RenamedSubfolderIsReportedUnderItsNewName) {
    const fs::path users = root_.MakeFolder(u"C:\\Users\\Old\\Deep");
    // MakeFolder returns the innermost folder, here Deep, so two steps up lead to Users.
    const fs::path base = users.parent_path().parent_path();
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Users"));
    fs::rename(base / "Old", base / "New");
    // The file lies two levels below the watched folder, inside a subfolder that was not renamed
    // itself. Its report is right only if the new name also reaches the paths of folders beneath
    // the renamed one.
    Touch(base / "New" / "Deep" / "f.txt");
    const auto all = ReadUntil(watch, Has(Added(u"New\\Deep\\f.txt")));
    EXPECT_THAT(all, IsSupersetOf({OldName(u"Old"), NewName(u"New"), Added(u"New\\Deep\\f.txt")}));
}

TEST_F(DirWatchTest, FoldersMovedOutAreForgottenAndFoldersMovedInAreReported) {
    const fs::path users = root_.MakeFolder(u"C:\\Users\\Leaving");
    const fs::path base = users.parent_path();
    const fs::path outside = root_.MakeFolder(u"C:\\Outside\\Coming");
    Touch(outside / "inner.exe");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Users"));

    // One folder comes in from outside the watched tree and another goes out. The watch sees just
    // one end of each move, so they are expected as Added and Removed, not as a pair of old and
    // new names.
    fs::rename(outside, base / "Coming");
    fs::rename(base / "Leaving", outside.parent_path() / "Leaving");
    auto all = ReadUntil(watch, Has(Removed(u"Leaving")));
    EXPECT_THAT(all, IsSupersetOf({Added(u"Coming"), Added(u"Coming\\inner.exe"), Removed(u"Leaving")}));

    // The folder that left is no longer watched; the one that came is.
    Touch(outside.parent_path() / "Leaving" / "gone.txt");
    Touch(base / "Coming" / "new.txt");
    all = ReadUntil(watch, Has(Added(u"Coming\\new.txt")));
    EXPECT_THAT(all, Contains(Added(u"Coming\\new.txt")));
    // gone.txt was written before new.txt, so a report of it would already be in the list when the
    // wait for new.txt ends. The search is for the bare file name, whatever folder it might be
    // reported under.
    for (const auto& c : all) EXPECT_EQ(c.name.find(u"gone.txt"), std::u16string::npos);
}

TEST_F(DirWatchTest, PathsThatAreNotWatchableFoldersDoNotOpen) {
    root_.WriteFile(u"C:\\file.txt", "x");
    // In turn: a folder that does not exist, a file, a network share, and a drive path that is not
    // absolute because no backslash follows the colon.
    for (std::u16string_view path : {u"C:\\Missing", u"C:\\file.txt", u"\\\\server\\share", u"C:relative"}) {
        DirWatch watch;
        EXPECT_TRUE(watch.Open(path)) << std::string(path.begin(), path.end());
        EXPECT_FALSE(watch.IsOpen());
        std::vector<DirChange> out;
        // With nothing open, Read gives its own status, so a caller can tell this from kOk with no
        // changes.
        EXPECT_EQ(watch.Read(milliseconds(0), out), DirReadStatus::kNotOpen);
    }
}

TEST_F(DirWatchTest, WaitAnyNamesOnlyTheWatchesWithChanges) {
    root_.MakeFolder(u"C:\\A");
    const fs::path b = root_.MakeFolder(u"C:\\B");
    DirWatch first, second, closed;
    ASSERT_FALSE(first.Open(u"C:\\A"));
    ASSERT_FALSE(second.Open(u"C:\\B"));
    // The null pointer and the closed watch must be passed over yet keep their places, because
    // WaitAny answers with positions in this list.
    std::vector<DirWatch*> all = {&first, nullptr, &closed, &second};

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(DirWatch::WaitAny(all, milliseconds(200)).empty());
    // Shows that neither the null pointer nor the closed watch makes the wait return at once. The
    // bound is 50 ms below the timeout to leave some slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(150));

    Touch(b / "f.txt");
    // Position 3 is second; first is open too but has no change, so it is not named.
    EXPECT_EQ(DirWatch::WaitAny(all, milliseconds(2000)), std::vector<std::size_t>{3});
}

TEST_F(DirWatchTest, OverflowKeepsTheEntriesThatCameAndWatchingGoesOn) {
    const fs::path folder = root_.MakeFolder(u"C:\\Busy");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Busy"));
    // Stays in force if the system's value cannot be read. With 16384, the loop makes 16384 / 2 +
    // 100 = 8292 files and so about 16584 events, some 200 more than the queue holds, while the
    // test does not call Read.
    std::size_t limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    // Each new file queues a creation and a close-after-write.
    for (std::size_t i = 0; i < limit / 2 + 100; ++i) Touch(folder / ("f" + std::to_string(i)), "");

    std::vector<DirChange> out;
    DirReadStatus status = DirReadStatus::kOk;
    // Reads may deliver many queued changes with kOk before the overflow shows, so this goes on
    // until the status changes, for at most 20 rounds.
    for (int i = 0; i < 20 && status == DirReadStatus::kOk; ++i) status = watch.Read(milliseconds(100), out);
    EXPECT_EQ(status, DirReadStatus::kOverflow);
    // The changes queued before the system gave up are not thrown away.
    EXPECT_THAT(out, Contains(Added(u"f0")));
    // The events of f1000 come after some 2000 others, so finding it shows that more than the
    // first few entries were kept.
    EXPECT_THAT(out, Contains(Added(u"f" + std::u16string(u"1000"))));

    // Drain what is left, then a new change is reported again.
    for (int i = 0; i < 100 && (watch.Read(milliseconds(50), out) != DirReadStatus::kOk || !out.empty()); ++i)
        out.clear();
    // The same watch is used without being opened again, so recovery has to come from the watch
    // itself.
    Touch(folder / "after.txt");
    EXPECT_THAT(ReadUntil(watch, Has(Added(u"after.txt"))), Contains(Added(u"after.txt")));
}

TEST_F(DirWatchTest, FoldersBeyondTheWatchLimitAreListedAndFollowed) {
    const fs::path folder = root_.MakeFolder(u"C:\\Limited");
    for (const char* name : {"a", "b", "c", "c/deep"}) fs::create_directories(folder / name);
    // The limit is set through a static hook and would outlast this test. The destructor lifts it
    // even when an ASSERT leaves the body early.
    struct Unlimit {
        ~Unlimit() { TestHooks::LimitDirWatches(0); }
    } unlimit;
    TestHooks::LimitDirWatches(3);  // the folder and two below it
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Limited"));
    // Sorted because the order of the list is not part of what is tested.
    const auto unwatched = [&watch] {
        auto list = watch.UnwatchedFolders();
        std::sort(list.begin(), list.end());
        return list;
    };
    // Which two get a watch depends on the listing order; "c/deep" is never
    // listed on its own: an unwatched folder stands for its subtree.
    ASSERT_EQ(unwatched().size(), 2u) << ::testing::PrintToString(unwatched());
    const fs::path kept = unwatched().front();
    // The paths are relative to the watched folder. This one is renamed and then removed below,
    // while kept stays untouched and must still be listed at the end.
    const fs::path lost = unwatched().back();

    fs::create_directory(folder / "new");
    EXPECT_THAT(ReadUntil(watch, Has(Added(u"new"))), Contains(Added(u"new")));
    EXPECT_THAT(unwatched(), Contains(fs::path("new")));
    // An unwatched folder renamed or removed is followed.
    fs::rename(folder / lost, folder / "renamed");
    // The rename has to be read before the list is asked for; the returned changes themselves are
    // not needed.
    ReadUntil(watch, Has(NewName(u"renamed")));
    EXPECT_THAT(unwatched(), Contains(fs::path("renamed")));
    fs::remove_all(folder / "renamed");
    ReadUntil(watch, Has(Removed(u"renamed")));
    EXPECT_THAT(unwatched(), ::testing::UnorderedElementsAre(kept, fs::path("new")));
}

TEST_F(DirWatchTest, NamesThatWideTextCannotShowKeepTheirNativeSpelling) {
    const fs::path folder = root_.MakeFolder(u"C:\\Names");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Names"));
    EXPECT_EQ(watch.NativeFolder(), folder);
    // Made after the watch was opened, and needed by the second case, which writes into it.
    fs::create_directory(folder / "sub");
    // The bytes 0xFF and 0xFE never occur in UTF-8, so both show as U+FFFD and only the native
    // name still leads to the file. A backslash is an ordinary character in a Linux file name, so
    // the third case looks like a path in wide text but is one entry.
    const struct {
        const char* native;
        std::u16string_view shown;
    } cases[] = {
        {"bad\xff.txt", u"bad\uFFFD.txt"},
        {"sub/bad\xfe.txt", u"sub\\bad\uFFFD.txt"},
        {"back\\slash.txt", u"back\\slash.txt"},  // one native name
    };
    for (const auto& c : cases) {
        Touch(folder / c.native);
        // Built by hand, because Added would derive the native name from the shown one and lose
        // exactly the difference under test.
        const DirChange added{kDirActionAdded, std::u16string(c.shown), fs::path(c.native)};
        EXPECT_THAT(ReadUntil(watch, Has(added)), Contains(added)) << c.native;
    }
}

// Interrupts the constructing thread's system calls with a signal every
// millisecond until destroyed; the handler is installed without SA_RESTART,
// so each one that waits fails with EINTR.
class SignalStorm {
public:
    // The storm hits the thread that constructs the object, so it must be constructed in the
    // thread whose waits are to be cut short.
    SignalStorm() : target_(::pthread_self()) {
        struct sigaction action {};
        // An empty handler is enough to interrupt a wait, but there has to be one: the default
        // action of SIGUSR1 ends the process. It is installed before the sender starts for the
        // same reason.
        action.sa_handler = [](int) {};
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
        sender_ = std::thread([this] {
            while (!stop_.load()) {
                ::pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(milliseconds(1));
            }
        });
    }
    ~SignalStorm() {
        // The sender is stopped and joined before the old action is restored; a signal sent after
        // that could end the process.
        stop_.store(true);
        sender_.join();
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

TEST_F(DirWatchTest, WaitsThatASignalCutsShortRunTheirFullTime) {
    const fs::path folder = root_.MakeFolder(u"C:\\Quiet");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(u"C:\\Quiet"));
    DirWatch* watches[] = {&watch};
    std::vector<DirChange> out;
    // Starts after the watch is open and is destroyed first, so everything from here to the end of
    // the test runs under signals.
    SignalStorm storm;
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    EXPECT_EQ(watch.Read(milliseconds(200), out), DirReadStatus::kOk);
    // A wait that gave up at the first signal would return after about a millisecond, and one that
    // began its 200 ms anew each time would hardly ever end. Only waiting for the time that
    // remains passes.
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    EXPECT_TRUE(out.empty());
    start = Clock::now();
    EXPECT_TRUE(DirWatch::WaitAny(watches, milliseconds(200)).empty());
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    // What comes meanwhile is still delivered.
    Touch(folder / "late.txt");
    EXPECT_THAT(ReadUntil(watch, Has(Added(u"late.txt"))), Contains(Added(u"late.txt")));
}

}  // namespace
}  // namespace Halvo::Platform
