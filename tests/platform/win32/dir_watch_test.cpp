// Folder change notifications on ReadDirectoryChangesW.
#include <algorithm>
#include <chrono>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dir_watch.h"
#include "support/win32_scratch.h"

namespace Halvo::Platform {

// GoogleTest finds this by argument-dependent lookup, so it has to be in DirChange's own
// namespace; inside the unnamed namespace below it would not be found.
void PrintTo(const DirChange& c, std::ostream* os) {
    *os << "{" << c.action << ", ";
    // Units outside ASCII print as '?', which keeps failure messages readable on a narrow stream.
    for (char16_t u : c.name) *os << (u < 0x80 ? static_cast<char>(u) : '?');
    *os << "}";
}

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Testing::ScratchFolder;
using ::testing::Contains;
using ::testing::Field;
using ::testing::AllOf;

// Used with Contains, this asks for one change with both this action and this name and lets extra
// notifications pass.
auto Change(std::uint32_t action, std::u16string name) {
    return AllOf(Field(&DirChange::action, action), Field(&DirChange::name, name));
}

// Reads until `enough` holds for what came, or ten seconds pass (Wine's
// server reports changes late when the machine is busy, as with the whole
// suite running).
std::vector<DirChange> ReadUntil(DirWatch& watch, const std::function<bool(const std::vector<DirChange>&)>& enough) {
    std::vector<DirChange> changes;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The predicate is tried before the first read, and each read waits at most 100 ms, so the
    // deadline is looked at often. Running out of time is not a failure here: the caller's own
    // check then fails and prints what did come.
    while (!enough(changes) && std::chrono::steady_clock::now() < end)
        EXPECT_EQ(watch.Read(milliseconds(100), changes), DirReadStatus::kOk);
    return changes;
}

// Action and name must match in the same change; the same name under another action does not
// count.
bool Has(const std::vector<DirChange>& changes, std::uint32_t action, std::u16string_view name) {
    return std::any_of(changes.begin(), changes.end(),
                       [&](const DirChange& c) { return c.action == action && c.name == name; });
}

TEST(Win32DirWatchTest, ReportsChangesWithTheirActions) {
    ScratchFolder dir;
    DirWatch watch;
    ASSERT_FALSE(watch.Open(dir.Wide()));
    EXPECT_EQ(watch.NativeFolder(), dir.Path());
    std::vector<DirChange> none;
    // A quiet folder is no error: the wait runs out, the status stays kOk and the list stays
    // empty.
    EXPECT_EQ(watch.Read(milliseconds(50), none), DirReadStatus::kOk);
    EXPECT_TRUE(none.empty());

    dir.Write(L"new.exe", "x");
    auto changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionAdded, u"new.exe"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"new.exe")));

    fs::rename(dir.Path() / L"new.exe", dir.Path() / L"renamed.exe");
    // Windows reports the old name of a rename before the new one, so waiting for the new name
    // lets both be checked.
    changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionRenamedNewName, u"renamed.exe"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionRenamedOldName, u"new.exe")));
    EXPECT_THAT(changes, Contains(Change(kDirActionRenamedNewName, u"renamed.exe")));

    fs::remove(dir.Path() / L"renamed.exe");
    changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionRemoved, u"renamed.exe"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionRemoved, u"renamed.exe")));

    // A folder made after the watch began is watched with it.
    fs::create_directory(dir.Path() / L"sub");
    // Waits until the new folder itself has been reported, so that the file below is written only
    // after the watch has had the chance to take the folder in.
    ReadUntil(watch, [](auto& c) { return Has(c, kDirActionAdded, u"sub"); });
    dir.Write(L"sub\\inner.dll", "y");
    changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionAdded, u"sub\\inner.dll"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"sub\\inner.dll")));

    watch.Close();
    // A closed watch answers with kNotOpen, which callers can tell from a quiet one that gives
    // kOk.
    EXPECT_EQ(watch.Read(milliseconds(0), none), DirReadStatus::kNotOpen);
}

TEST(Win32DirWatchTest, WhatAFolderBringsInIsReportedAsAdded) {
    ScratchFolder outside;
    outside.Write(L"bundle\\a.exe", "a");
    outside.Write(L"bundle\\deep\\b.exe", "b");
    ScratchFolder dir;
    DirWatch watch;
    ASSERT_FALSE(watch.Open(dir.Wide()));
    // The whole tree arrives by one rename, without a write to the files in it. Flags of 0 allow
    // no copying, so both scratch folders must be on one volume.
    ASSERT_TRUE(::MoveFileExW((outside.Path() / L"bundle").c_str(), (dir.Path() / L"bundle").c_str(), 0));
    // Waits for the deepest path, then expects the folder and its shallower file in the same list,
    // so reporting the top folder alone would not pass.
    const auto changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionAdded, u"bundle\\deep\\b.exe"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"bundle")));
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"bundle\\a.exe")));
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"bundle\\deep\\b.exe")));
}

TEST(Win32DirWatchTest, ChangesInFoldersThatExistedBeforeAreReported) {
    HALVO_SKIP_ON_WINE("ReadDirectoryChangesW with subtree watching misses changes inside subfolders "
                       "that existed before the watch was armed");
    ScratchFolder dir;
    // The subfolder must exist before Open, since that order is the whole point of this test.
    fs::create_directories(dir.Path() / L"old");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(dir.Wide()));
    dir.Write(L"old\\x.exe", "x");
    const auto changes = ReadUntil(watch, [](auto& c) { return Has(c, kDirActionAdded, u"old\\x.exe"); });
    EXPECT_THAT(changes, Contains(Change(kDirActionAdded, u"old\\x.exe")));
}

// Under Wine the folders whose changes the watch cannot see are listed for a
// sweep instead; on Windows the watch sees them and lists nothing.
TEST(Win32DirWatchTest, FoldersWhoseChangesGoUnseenAreListed) {
    ScratchFolder outside;
    fs::create_directories(outside.Path() / L"moved");
    ScratchFolder dir;
    fs::create_directories(dir.Path() / L"old\\deep");
    fs::create_directories(dir.Path() / L"gone");
    dir.Write(L"file.txt", "x");
    DirWatch watch;
    ASSERT_FALSE(watch.Open(dir.Wide()));
    // Sorting makes the comparisons independent of the order in which the folders are listed. Each
    // call asks the watch again, so it shows the current state.
    const auto sorted = [&watch] {
        auto list = watch.UnwatchedFolders();
        std::sort(list.begin(), list.end());
        return list;
    };
    const bool wine = Testing::RunsOnWine();
    using Paths = std::vector<fs::path>;
    // Only the topmost folders are listed: "old" stands for "old\deep" as well, and file.txt is no
    // folder.
    EXPECT_EQ(sorted(), wine ? (Paths{L"gone", L"old"}) : Paths{});

    // Folders that go leave the list; those that come join it (Wine may not
    // see into one moved in).
    fs::create_directory(dir.Path() / L"new");
    fs::remove(dir.Path() / L"gone");
    ASSERT_TRUE(::MoveFileExW((outside.Path() / L"moved").c_str(), (dir.Path() / L"moved").c_str(), 0));
    // The list is compared only after all three changes have been read. A folder moved in may be
    // reported as added or as the new name of a rename, so either is accepted.
    ReadUntil(watch, [](auto& c) {
        return Has(c, kDirActionRemoved, u"gone") && Has(c, kDirActionAdded, u"new") &&
               (Has(c, kDirActionAdded, u"moved") || Has(c, kDirActionRenamedNewName, u"moved"));
    });
    // "gone" has left, "moved" and "new" have joined, and "old" has stayed from the start.
    EXPECT_EQ(sorted(), wine ? (Paths{L"moved", L"new", L"old"}) : Paths{});
    watch.Close();
    EXPECT_TRUE(watch.UnwatchedFolders().empty());
}

TEST(Win32DirWatchTest, WaitAnyNamesTheWatchesWithChanges) {
    ScratchFolder a, b;
    DirWatch wa, wb, closed;
    ASSERT_FALSE(wa.Open(a.Wide()));
    ASSERT_FALSE(wb.Open(b.Wide()));
    // The null entry and the watch that was never opened must be skipped, yet they keep their
    // places in the numbering.
    DirWatch* all[] = {&wa, nullptr, &closed, &wb};
    EXPECT_TRUE(DirWatch::WaitAny(all, milliseconds(50)).empty());
    b.Write(L"f.txt", "1");
    // The result holds positions in the array passed in, so wb is 3 although it is only the second
    // open watch.
    EXPECT_EQ(DirWatch::WaitAny(all, milliseconds(2000)), std::vector<std::size_t>{3});
    std::vector<DirChange> changes;
    // Waiting does not use up the changes: a read with no wait still gets them.
    EXPECT_EQ(wb.Read(milliseconds(0), changes), DirReadStatus::kOk);
    EXPECT_FALSE(changes.empty());
}

TEST(Win32DirWatchTest, AWatchedFolderThatGoesEndsTheWatch) {
    HALVO_SKIP_ON_WINE("a pending ReadDirectoryChangesW on a folder that is removed never completes");
    ScratchFolder parent;
    const fs::path folder = parent.Path() / L"watched";
    fs::create_directory(folder);
    DirWatch watch;
    // wchar_t is 16 bits wide on Windows, so copying unit by unit keeps the UTF-16 text as it is.
    const std::wstring& w = folder.native();
    ASSERT_FALSE(watch.Open(std::u16string(w.begin(), w.end())));
    ASSERT_TRUE(fs::remove(folder));
    std::vector<DirChange> changes;
    DirReadStatus status = DirReadStatus::kOk;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // A read may still give kOk before the removal is noticed, so it is repeated until the status
    // changes or three seconds pass.
    while (status == DirReadStatus::kOk && std::chrono::steady_clock::now() < end)
        status = watch.Read(milliseconds(100), changes);
    EXPECT_EQ(status, DirReadStatus::kNotOpen);
    // The watch must close itself here, as nothing in the test calls Close.
    EXPECT_FALSE(watch.IsOpen());
}

TEST(Win32DirWatchTest, OpenFailsForWhatIsNoFolder) {
    ScratchFolder dir;
    DirWatch watch;
    EXPECT_EQ(watch.Open(dir.Wide() + u"\\missing"), std::errc::no_such_file_or_directory);
    dir.Write(L"file", "x");
    // A regular file must be refused, but which error it gives is left open.
    EXPECT_TRUE(watch.Open(dir.Wide() + u"\\file"));
    // A network path is refused with the same error as a folder that is not there.
    EXPECT_EQ(watch.Open(u"\\\\server\\share"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(watch.IsOpen());
}

}  // namespace
}  // namespace Halvo::Platform
