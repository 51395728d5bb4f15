/*
 * Checks that FolderWalk lists a tree without following links, and that removal acts on a link and
 * not on its target. The fixture builds one tree to walk and a second one beside it that is
 * reachable only through links, so anything listed or removed from the second betrays a followed
 * link. Walks are opened in two ways: from a drive path, where links on the way are refused, and
 * by name, where the folder itself may be a link. Entries then come one at a time from Next until
 * it returns nothing.
 */
#include "platform/folder_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo::Platform {
namespace {

namespace fs = std::filesystem;

class FolderWalkTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    // Both paths are derived from root_, which therefore has to be declared before them.
    fs::path top_ = root_.Path() / "top";
    fs::path outside_ = root_.Path() / "outside";

    void SetUp() override {
        root_.WriteFile((top_ / "a.txt").u16string(), "12345");
        root_.WriteFile((top_ / "sub/deeper/b.txt").u16string(), "xy");
        root_.WriteFile((outside_ / "target.txt").u16string(), "0123456789");
        root_.WriteFile((outside_ / "inner/kept.txt").u16string(), "keep");
        // The three kinds of link a walk can meet: to a file, to a folder, and to nothing. The
        // first two lead into the tree beside top_.
        fs::create_symlink(outside_ / "target.txt", top_ / "file-link");
        fs::create_directory_symlink(outside_, top_ / "folder-link");
        fs::create_symlink(root_.Path() / "nowhere", top_ / "dangling");
    }

    // Uses up the walk: Next returns an empty optional at the end. Entries come in no fixed order,
    // so they are keyed by relative path, and a repeated path is reported because the map would
    // hide it.
    static std::map<std::string, WalkEntry> WalkAll(FolderWalk& walk) {
        std::map<std::string, WalkEntry> seen;
        while (auto e = walk.Next()) {
            EXPECT_FALSE(seen.count(e->relativePath.string())) << "twice: " << e->relativePath;
            seen[e->relativePath.string()] = *e;
        }
        return seen;
    }

    // Leaves out sizes and times, so that walks with and without statuses can be compared.
    static std::map<std::string, WalkEntryKind> Kinds(const std::map<std::string, WalkEntry>& seen) {
        std::map<std::string, WalkEntryKind> kinds;
        for (const auto& [path, e] : seen) kinds[path] = e.kind;
        return kinds;
    }

    std::map<std::string, WalkEntry> WalkFromDrive(const fs::path& folder, FolderWalk::Options options = {}) {
        std::error_code ec;
        auto walk = FolderWalk::OpenFromDrive(folder.u16string(), std::move(options), ec);
        EXPECT_TRUE(walk) << ec.message();
        // A failed open has been reported already; the empty map lets the caller's comparison fail
        // too, rather than using a walk that is not there.
        return walk ? WalkAll(*walk) : std::map<std::string, WalkEntry>();
    }
};

TEST_F(FolderWalkTest, ListsTheTreeWithoutEnteringLinks) {
    const std::map<std::string, WalkEntryKind> expected{
        {"a.txt", WalkEntryKind::kRegularFile},       {"sub", WalkEntryKind::kFolder},
        {"sub/deeper", WalkEntryKind::kFolder},        {"sub/deeper/b.txt", WalkEntryKind::kRegularFile},
        {"file-link", WalkEntryKind::kLinkToFile},     {"folder-link", WalkEntryKind::kOther},
        {"dangling", WalkEntryKind::kOther},
    };
    // With and without statuses, opened by the drive's way or as named: the
    // kinds are the same.
    for (const bool readStatus : {true, false}) {
        FolderWalk::Options options;
        // Without statuses an entry's kind must still be right, including the difference between a
        // link to a file and the other links.
        options.readStatus = readStatus;
        EXPECT_EQ(Kinds(WalkFromDrive(top_, options)), expected) << readStatus;
        std::error_code ec;
        auto named = FolderWalk::Open(top_, options, ec);
        ASSERT_TRUE(named) << ec.message();
        EXPECT_EQ(Kinds(WalkAll(*named)), expected) << readStatus;
    }

    const auto seen = WalkFromDrive(top_);
    EXPECT_EQ(seen.at("a.txt").size, 5u);
    // A link's own size (the length of its target's name), not the target's.
    EXPECT_EQ(seen.at("file-link").size, (outside_ / "target.txt").native().size());
    // Depth counts the folders between the top and the entry: "sub/deeper/b.txt" lies below two of
    // them and has depth 2.
    EXPECT_EQ(seen.at("a.txt").depth, 0u);
    EXPECT_EQ(seen.at("sub/deeper").depth, 1u);
    EXPECT_EQ(seen.at("sub/deeper/b.txt").depth, 2u);
    // The times are those the C++ library reads.
    for (const char* name : {"a.txt", "sub", "sub/deeper/b.txt"})
        EXPECT_EQ(seen.at(name).lastWrite, fs::last_write_time(top_ / name)) << name;

    FolderWalk::Options flat;
    flat.subfolders = false;
    // "sub/deeper" can be listed only by entering "sub", so its absence shows that the walk stayed
    // at the top.
    EXPECT_EQ(WalkFromDrive(top_, flat).count("sub/deeper"), 0u);
}

TEST_F(FolderWalkTest, ANamedFolderMayBeALinkButNothingBelowItIsFollowed) {
    fs::create_directory_symlink(top_, root_.Path() / "alias");
    std::error_code ec;
    auto walk = FolderWalk::Open(root_.Path() / "alias", {}, ec);
    ASSERT_TRUE(walk) << ec.message();
    // The walk reports the folder it really works in, not the link it was opened by.
    EXPECT_EQ(walk->RealFolder(), fs::canonical(top_));
    const auto seen = WalkAll(*walk);
    EXPECT_EQ(seen.at("folder-link").kind, WalkEntryKind::kOther);
    // Would be among the first entries found if the walk had entered the link.
    EXPECT_EQ(seen.count("folder-link/inner"), 0u);

    EXPECT_FALSE(FolderWalk::Open(top_ / "a.txt", {}, ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_FALSE(FolderWalk::Open(top_ / "absent", {}, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FolderWalkTest, ExcludedEntriesAreNeitherExaminedNorListed) {
    std::vector<std::string> asked;
    FolderWalk::Options options;
    // The filter gets the path relative to the top and whether the entry is a folder. Returning
    // true drops the entry, and for a folder everything below it.
    options.exclude = [&asked](const fs::path& relative, bool isFolder) {
        asked.push_back(relative.string() + (isFolder ? "/" : ""));
        return relative == "sub" || relative == "file-link";
    };
    // The options are copied for the walk, but the filter still writes to the asked list here,
    // which it holds by reference.
    const auto seen = WalkFromDrive(top_, options);
    EXPECT_EQ(Kinds(seen), (std::map<std::string, WalkEntryKind>{{"a.txt", WalkEntryKind::kRegularFile},
                                                                  {"folder-link", WalkEntryKind::kOther},
                                                                  {"dangling", WalkEntryKind::kOther}}));
    // The order of listing is not fixed, so the questions are sorted before they are compared.
    std::sort(asked.begin(), asked.end());
    // A link is no folder to the filter; what lies in "sub" was never asked of.
    EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "dangling", "file-link", "folder-link", "sub/"}));
}

TEST_F(FolderWalkTest, RemovingALinkLeavesItsTarget) {
    std::error_code ec;
    auto walk = FolderWalk::OpenFromDrive(top_.u16string(), {}, ec);
    ASSERT_TRUE(walk) << ec.message();
    int removed = 0;
    while (auto e = walk->Next()) {
        // Acts on the entry that Next returned last, so it has to be called before the next one is
        // fetched. Folders are refused, and the walk still goes on into them: b.txt, two levels
        // down, is one of the five removals.
        const std::error_code error = walk->RemoveCurrent();
        if (e->kind == WalkEntryKind::kFolder)
            EXPECT_EQ(error, std::errc::is_a_directory) << e->relativePath;
        else
            EXPECT_FALSE(error) << e->relativePath << ": " << error.message();
        removed += !error;
    }
    EXPECT_EQ(walk->RemoveCurrent(), std::errc::invalid_argument);  // nothing listed at the end
    EXPECT_EQ(removed, 5);  // two files, three links
    // Both files outside are reachable through links in top_; they must survive the removal of
    // those links.
    EXPECT_EQ(Testing::ReadFileBytes(outside_ / "target.txt"), "0123456789");
    EXPECT_TRUE(fs::exists(outside_ / "inner/kept.txt"));
    EXPECT_TRUE(fs::is_directory(top_ / "sub/deeper"));
    // symlink_status examines the name itself, so a link left behind would be noticed whatever its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top_ / "file-link")));
}

TEST_F(FolderWalkTest, AFolderThatIsALinkIsNotOpenedFromTheDrive) {
    std::error_code ec;
    EXPECT_FALSE(FolderWalk::OpenFromDrive((top_ / "folder-link").u16string(), {}, ec));
    // The refusal is what matters: the system may report a link in a folder's place as either
    // error.
    EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;

    EXPECT_FALSE(FolderWalk::OpenFromDrive((top_ / "a.txt").u16string(), {}, ec));
    EXPECT_EQ(ec, std::errc::not_a_directory);
    EXPECT_FALSE(FolderWalk::OpenFromDrive((top_ / "absent").u16string(), {}, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST_F(FolderWalkTest, OnlyTheDrivesOwnFolderMayBeALink) {
    // The variable set below makes this link the folder of drive D:, so D:\sub leads through the
    // alias to top/sub.
    fs::create_directory_symlink(top_, root_.Path() / "alias");
    ::setenv("HALVO_DRIVE_D", (root_.Path() / "alias").c_str(), 1);
    std::error_code ec;
    FolderWalk::Options flat;
    flat.subfolders = false;
    auto walk = FolderWalk::OpenFromDrive(u"D:\\sub", flat, ec);
    ASSERT_TRUE(walk) << ec.message();
    // The drive's own link has been resolved, and the walk works in the real folder behind it.
    EXPECT_EQ(walk->RealFolder(), fs::canonical(top_ / "sub"));

    // Below the drive's folder, and anywhere in a native path, a link on the
    // way is refused.
    for (const std::u16string& through :
         {std::u16string(u"D:\\folder-link\\inner"), (root_.Path() / "alias" / "sub").u16string()}) {
        // The second path names the same folder that D:\sub has just opened. Written as a native
        // path it is refused, because the alias is then an ordinary link on the way.
        EXPECT_FALSE(FolderWalk::OpenFromDrive(through, flat, ec));
        EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;
    }
    // The target exists and could be removed through the link; the refusal concerns the way to it,
    // not the file.
    ec = RemoveFileNoFollow(u"D:\\folder-link\\target.txt");
    EXPECT_TRUE(ec == std::errc::not_a_directory || ec == std::errc::too_many_symbolic_link_levels) << ec;
    EXPECT_TRUE(fs::exists(outside_ / "target.txt"));
    EXPECT_EQ(RemoveFileNoFollow(u"D:\\sub"), std::errc::is_a_directory);
    // The result is assigned inside the check so that its message can be printed on failure.
    EXPECT_FALSE(ec = RemoveFileNoFollow(u"D:\\a.txt")) << ec.message();
    EXPECT_FALSE(fs::exists(top_ / "a.txt"));
    // A link goes itself, its target stays.
    EXPECT_FALSE(ec = RemoveFileNoFollow(u"D:\\file-link")) << ec.message();
    EXPECT_TRUE(fs::exists(outside_ / "target.txt"));
}

TEST_F(FolderWalkTest, AFolderThatCannotBeListedIsOneErrorAndTheWalkGoesOn) {
    // Lies beside the folder that will be closed, so finding it shows that the failure does not
    // end the listing of "sub" either.
    root_.WriteFile((top_ / "sub/zz.txt").u16string(), "z");
    // The unprivileged user owns the tree from here on, which leaves the mode of "sub/deeper" as
    // the one obstacle to the walk.
    Testing::GiveToUnprivileged(root_.Path());
    ::chmod((top_ / "sub/deeper").c_str(), 0);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::error_code ec;
        auto walk = FolderWalk::Open(top_, {}, ec);
        ASSERT_TRUE(walk) << ec.message();
        std::vector<WalkEntry> errors;
        std::vector<std::string> files;
        // A folder that cannot be listed arrives as an entry of its own kind, kError; it does not
        // end the loop.
        while (auto e = walk->Next()) {
            if (e->kind == WalkEntryKind::kError) errors.push_back(*e);
            if (e->kind == WalkEntryKind::kRegularFile) files.push_back(e->relativePath.string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "sub/zz.txt"}));
        // Must hold before the first element is used. A failure leaves only this lambda, not the
        // test function around it.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].relativePath, "sub/deeper");
        // The depth is that of the folder which failed, not of the entries it would have had.
        EXPECT_EQ(errors[0].depth, 1u);
        EXPECT_EQ(errors[0].failure, WalkFailure::kCannotList);
        EXPECT_EQ(errors[0].error, std::errc::permission_denied);
        EXPECT_EQ(WalkErrorText(errors[0]),
                  "the folder cannot be listed: " + std::make_error_code(std::errc::permission_denied).message());
    }));
}

}  // namespace
}  // namespace Halvo::Platform
