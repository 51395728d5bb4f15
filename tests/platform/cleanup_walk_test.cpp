/*
 * Builds a real tree holding links that lead out of it or nowhere, then lists it and removes from
 * it through CleanupWalk. A walk is opened on a folder, Next gives one entry at a time, and
 * RemoveCurrent acts on the entry that Next gave last. Because the loop over Next ends both at the
 * end of the tree and on an error, the tests look at the error code afterwards. The remaining
 * tests fix which links on the way to a folder or file are refused.
 */
#include "platform/cleanup_walk.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

namespace fs = std::filesystem;

class CleanupWalkTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    // Members are initialised in the order they are declared, so root_ must stay above the two
    // paths built from it.
    fs::path top_ = root_.Path() / "top";
    fs::path outside_ = root_.Path() / "outside";

    // Puts seven entries below top_: two files, two folders and three links. The expected map and
    // the removal count further down depend on exactly this set.
    void SetUp() override {
        root_.WriteFile((top_ / "a.txt").u16string(), "12345");
        root_.WriteFile((top_ / "sub/deeper/b.txt").u16string(), "xy");
        root_.WriteFile((outside_ / "target.txt").u16string(), "0123456789");
        root_.WriteFile((outside_ / "inner/kept.txt").u16string(), "keep");
        fs::create_symlink(outside_ / "target.txt", top_ / "file-link");
        fs::create_directory_symlink(outside_, top_ / "folder-link");
        fs::create_symlink(root_.Path() / "nowhere", top_ / "dangling");
    }

    std::map<std::string, CleanupEntry> WalkAll(const fs::path& folder, bool subfolders) {
        std::map<std::string, CleanupEntry> seen;
        std::error_code ec;
        auto walk = CleanupWalk::Open(folder.u16string(), subfolders, ec);
        EXPECT_TRUE(walk) << ec.message();
        if (!walk) return seen;
        while (auto e = walk->Next(ec)) {
            // The map would silently overwrite an entry listed a second time, so a repeat has to
            // be caught before the assignment.
            EXPECT_FALSE(seen.count(e->relativePath.string())) << "twice: " << e->relativePath;
            seen[e->relativePath.string()] = *e;
        }
        EXPECT_FALSE(ec) << ec.message();
        return seen;
    }
};

TEST_F(CleanupWalkTest, ListsTheTreeWithoutEnteringLinks) {
    const auto seen = WalkAll(top_, true);
    std::map<std::string, CleanupEntryKind> kinds;
    for (const auto& [path, e] : seen) kinds[path] = e.kind;
    const std::map<std::string, CleanupEntryKind> expected{
        {"a.txt", CleanupEntryKind::kRegularFile},       {"sub", CleanupEntryKind::kFolder},
        {"sub/deeper", CleanupEntryKind::kFolder},        {"sub/deeper/b.txt", CleanupEntryKind::kRegularFile},
        {"file-link", CleanupEntryKind::kLinkToFile},     {"folder-link", CleanupEntryKind::kOther},
        {"dangling", CleanupEntryKind::kOther},
    };
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(seen.at("a.txt").size, 5u);
    // A link's own size (the length of its target's name), not the target's.
    EXPECT_EQ(seen.at("file-link").size, (outside_ / "target.txt").native().size());

    // With subfolders off, nothing from inside "sub" may appear.
    EXPECT_EQ(WalkAll(top_, false).count("sub/deeper"), 0u);
}

TEST_F(CleanupWalkTest, RemovingALinkLeavesItsTarget) {
    std::error_code ec;
    auto walk = CleanupWalk::Open(top_.u16string(), true, ec);
    ASSERT_TRUE(walk) << ec.message();
    int removed = 0;
    while (auto e = walk->Next(ec)) {
        const std::error_code error = walk->RemoveCurrent();
        // A folder is refused, yet the walk must still go down into it: the count of five below
        // includes sub/deeper/b.txt.
        if (e->kind == CleanupEntryKind::kFolder)
            EXPECT_EQ(error, std::errc::is_a_directory) << e->relativePath;
        else
            EXPECT_FALSE(error) << e->relativePath << ": " << error.message();
        // An empty error code negates to true, which adds 1.
        removed += !error;
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(walk->RemoveCurrent(), std::errc::invalid_argument);  // nothing listed at the end
    EXPECT_EQ(removed, 5);  // two files, three links
    EXPECT_EQ(Testing::ReadFileBytes(outside_ / "target.txt"), "0123456789");
    EXPECT_TRUE(fs::exists(outside_ / "inner/kept.txt"));
    EXPECT_TRUE(fs::is_directory(top_ / "sub/deeper"));
    // symlink_status looks at the link itself, so the answer does not depend on whether its target
    // exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "file-link")));
}

TEST_F(CleanupWalkTest, AFolderThatIsALinkIsNotOpened) {
    std::error_code ec;
    EXPECT_FALSE(CleanupWalk::Open((top_ / "folder-link").u16string(), true, ec));
    // Either code is accepted, as a refused link can be reported as not being a folder or as one
    // link too many.
    EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;

    EXPECT_FALSE(CleanupWalk::Open((top_ / "a.txt").u16string(), true, ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_FALSE(CleanupWalk::Open((top_ / "absent").u16string(), true, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(CleanupWalkTest, OnlyTheDrivesOwnFolderMayBeALink) {
    // The drive variable names a link to top_, so D:\sub is reached through "alias" and lands in
    // top/sub.
    fs::create_directory_symlink(top_, root_.Path() / "alias");
    ::setenv("HALVO_DRIVE_D", (root_.Path() / "alias").c_str(), 1);
    std::error_code ec;
    auto walk = CleanupWalk::Open(u"D:\\sub", false, ec);
    ASSERT_TRUE(walk) << ec.message();
    // The real folder must be spelt with the links resolved, so "alias" may not show up in it.
    EXPECT_EQ(walk->RealFolder(), fs::canonical(top_ / "sub"));

    // Below the drive's folder, and anywhere in a native path, a link on the
    // way is refused.
    for (const std::u16string& through :
         {std::u16string(u"D:\\folder-link\\inner"), (root_.Path() / "alias" / "sub").u16string()}) {
        // The second path goes through the same "alias" that was accepted as the drive's folder.
        // Spelt as a native path it gets no such exception.
        EXPECT_FALSE(CleanupWalk::Open(through, false, ec));
        EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;
    }
    ec = RemoveFileNoFollow(u"D:\\folder-link\\target.txt");
    EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;
    // The file can be reached through folder-link, so its survival shows that the refusal came
    // before any removal.
    EXPECT_TRUE(fs::exists(outside_ / "target.txt"));
    EXPECT_EQ(RemoveFileNoFollow(u"D:\\sub"), std::errc::is_a_directory);
    // The assignment inside the check keeps the error code, so the message can print it.
    EXPECT_FALSE(ec = RemoveFileNoFollow(u"D:\\a.txt")) << ec.message();
    EXPECT_FALSE(fs::exists(top_ / "a.txt"));
}

}  // namespace
}  // namespace Halvo::Platform
