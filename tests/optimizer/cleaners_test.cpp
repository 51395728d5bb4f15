// The cleaners on a Windows tree laid out in a temporary machine root. On
// Windows the tree is the machine's own C:\Windows (the scratch Wine prefix of
// scripts/test-windows.sh), whose temporary, prefetch, log and dump files the
// cleaners remove; the user's folders are the test's own.
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "optimizer/system_optimizer.h"
#include "platform/known_folders.h"
#include "support/host.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/isolation.h"
#include "support/unprivileged.h"
#endif

namespace Halvo::Optimizer {
namespace {

namespace fs = std::filesystem;

// Lays out files of known sizes at Windows paths, runs the optimizer over them, and checks both
// the totals it reports and what is left on disk. Write creates the files, Of turns the totals
// into a pair that one comparison can check, and Exists looks for survivors. The root is declared
// before the optimizer, so it is built first and destroyed last. Tests that clean without root's
// rights or under a mount build their own optimizer inside the callback instead of using the
// shared one.
class CleanersTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    SystemOptimizer optimizer_;

    // Writes `bytes` bytes at a Windows path.
    fs::path Write(std::u16string_view path, size_t bytes) const {
        // One character is one byte here, so the size passed in is exactly what deleting the file
        // must add to the bytes freed.
        return root_.WriteFile(path, std::string(bytes, 'x'));
    }
    bool Exists(std::u16string_view path) const {
        // The status is taken without following links, so a link whose target is gone still counts
        // as present.
        return fs::exists(fs::symlink_status(root_.Native(path)));
    }
    static std::u16string LocalAppData() {
        std::error_code ec;
        return Platform::LocalAppData(ec).value();
    }
};

// Files deleted and bytes freed, compared as one value.
using Counted = std::pair<std::uint64_t, std::uint64_t>;
Counted Of(const CleanupTotals& totals) { return {totals.filesDeleted, totals.bytesFreed}; }

TEST_F(CleanersTest, PrefetchKeepsWhatDoesNotMatchAndDoesNotDescend) {
    Write(u"C:\\Windows\\Prefetch\\APP.EXE-1A2B3C4D.pf", 300);
    Write(u"C:\\Windows\\Prefetch\\Layout.ini", 50);
    Write(u"C:\\Windows\\Prefetch\\ReadyBoot\\Trace.pf", 70);

    // Of the 420 bytes written only 300 go: Layout.ini has the wrong extension, and Trace.pf has
    // the right one but lies a folder deeper.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(1, 300));
    EXPECT_FALSE(Exists(u"C:\\Windows\\Prefetch\\APP.EXE-1A2B3C4D.pf"));
    EXPECT_TRUE(Exists(u"C:\\Windows\\Prefetch\\Layout.ini"));
    EXPECT_TRUE(Exists(u"C:\\Windows\\Prefetch\\ReadyBoot\\Trace.pf"));
}

TEST_F(CleanersTest, SystemTempLosesEveryFileAtEveryDepthButKeepsFolders) {
    Write(u"C:\\Windows\\Temp\\README", 10);  // no dot
    Write(u"C:\\Windows\\Temp\\setup.tmp", 20);
    Write(u"C:\\Windows\\Temp\\a\\b\\nested.dat", 30);

    // All three files count, 10 + 20 + 30 = 60 bytes, the name without a dot and the one two
    // folders down included.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(3, 60));
    // is_empty throws for a path that does not exist, so this also proves that the nested folder
    // itself was kept.
    EXPECT_TRUE(fs::is_empty(root_.Native(u"C:\\Windows\\Temp\\a\\b")));
}

TEST_F(CleanersTest, LogsGoExceptUnderSystem32) {
    Write(u"C:\\Windows\\Logs\\CBS\\CBS.log", 40);
    Write(u"C:\\Windows\\Logs\\CBS\\CbsPersist.cab", 5);
    Write(u"C:\\Windows\\System32\\LogFiles\\Firewall\\pfirewall.log", 100);
    Write(u"C:\\Windows\\System32\\LogFiles\\setup.log", 100);

    // Only CBS.log counts. The .cab fails the pattern, and either log under System32 would add 100
    // bytes if it were taken.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(1, 40));
    EXPECT_TRUE(Exists(u"C:\\Windows\\Logs\\CBS\\CbsPersist.cab"));
    EXPECT_TRUE(Exists(u"C:\\Windows\\System32\\LogFiles\\Firewall\\pfirewall.log"));
    EXPECT_TRUE(Exists(u"C:\\Windows\\System32\\LogFiles\\setup.log"));
}

TEST_F(CleanersTest, ProtectedFoldersHoldWhateverTheSpellingOrRoute) {
    Write(u"C:\\Windows\\System32\\drivers\\etc\\hosts.log", 10);
    Write(u"C:\\Program Files (x86)\\App\\app.log", 10);

    // The folder is spelled in lower case, so the check for protected folders must ignore case.
    EXPECT_EQ(Of(optimizer_.CleanDirectory(u"c:\\windows\\system32", u"*.*", true)), Counted(0, 0));
    EXPECT_EQ(Of(optimizer_.CleanDirectory(u"C:\\Program Files (x86)", u"*.*", true)), Counted(0, 0));
#if !defined(_WIN32)
    // Through a link on the way, the files still lie in System32.
    fs::create_directory_symlink(root_.Native(u"C:\\Windows\\System32"), root_.Native(u"C:\\Sys"));
    EXPECT_EQ(Of(optimizer_.CleanDirectory(u"C:\\Sys\\drivers", u"*.*", true)), Counted(0, 0));
#endif
    // The same folder by its path on the host. Off Windows that text does not start with
    // C:\Windows, so comparing the spelling alone would miss it.
    const std::u16string native = root_.Native(u"C:\\Windows\\System32").u16string();
    EXPECT_EQ(Of(optimizer_.CleanDirectory(native, u"*.*", true)), Counted(0, 0));
    EXPECT_FALSE(optimizer_.SafeDeleteFile(u"C:\\WINDOWS\\SYSTEM32\\drivers\\etc\\hosts.log"));
    EXPECT_FALSE(optimizer_.SafeDeleteFile(u"C:\\Program Files (x86)\\App\\app.log"));
    // Checked last, after every attempt above, so a file lost to any one of them shows up here.
    EXPECT_TRUE(Exists(u"C:\\Windows\\System32\\drivers\\etc\\hosts.log"));
    EXPECT_TRUE(Exists(u"C:\\Program Files (x86)\\App\\app.log"));
}

TEST_F(CleanersTest, EachProtectedPrefixRefusesEveryPathThatBeginsWithIt) {
    const struct {
        std::u16string_view path;
        bool removed;
    } cases[] = {
        {u"C:\\Windows\\System32\\a.tmp", false},
        {u"C:\\Windows\\SysWOW64\\a.tmp", false},
        {u"C:\\Program Files\\App\\a.tmp", false},
        {u"C:\\Program Files (x86)\\App\\a.tmp", false},
        // A prefix holds for any text that begins with it.
        {u"C:\\Program Files Extra\\a.tmp", false},
        {u"C:\\Windows\\System32x\\a.tmp", false},
        {u"C:\\Windows\\SysWOW\\a.tmp", true},
        {u"C:\\Program\\a.tmp", true},
        {u"C:\\Windows\\a.tmp", true},
    };
    for (const auto& c : cases) Write(c.path, 1);
    for (const auto& c : cases) {
        // The paths are plain ASCII, so narrowing them character by character for the message
        // loses nothing.
        EXPECT_EQ(optimizer_.SafeDeleteFile(c.path), c.removed) << std::string(c.path.begin(), c.path.end());
        // The answer must agree with the disk: true means the file is gone, false means it is
        // still there.
        EXPECT_EQ(Exists(c.path), !c.removed) << std::string(c.path.begin(), c.path.end());
    }
}

TEST_F(CleanersTest, MemoryDumpCountsOnlyWhenPresent) {
    Write(u"C:\\Windows\\Minidump\\031524-01.dmp", 64);
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(1, 64));

    Write(u"C:\\Windows\\MEMORY.DMP", 4096);
    // The first run already took the minidump, so this one counts MEMORY.DMP alone: 4096 bytes,
    // not 4160.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(1, 4096));
    EXPECT_FALSE(Exists(u"C:\\Windows\\MEMORY.DMP"));
}

TEST_F(CleanersTest, ThumbnailCacheAndDownloadedProgramFiles) {
    const std::u16string explorer = LocalAppData() + u"\\Microsoft\\Windows\\Explorer";
    Write(explorer + u"\\thumbcache_256.db", 256);
    Write(explorer + u"\\iconcache_256.db", 256);
    Write(u"C:\\Windows\\Downloaded Program Files\\control.inf", 8);
    Write(u"C:\\Windows\\Downloaded Program Files\\sub\\kept.ocx", 8);

    // thumbcache_256.db and control.inf go, 256 + 8 = 264 bytes. The icon cache does not match,
    // and Downloaded Program Files is cleaned without its subfolders.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(2, 264));
    EXPECT_TRUE(Exists(explorer + u"\\iconcache_256.db"));
    EXPECT_TRUE(Exists(u"C:\\Windows\\Downloaded Program Files\\sub\\kept.ocx"));
}

TEST_F(CleanersTest, UserTempIsTheKnownFolder) {
    std::error_code ec;
    const std::u16string temp = Platform::TempPath(ec).value();
    // No separator is added, so this relies on the temporary path ending in a backslash; without
    // one the file would land beside the folder, not in it.
    Write(temp + u"~DF1234.TMP", 12);
    Write(temp + u"Low\\x", 3);
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(2, 15));
}

TEST_F(CleanersTest, BrowserCachesByExactName) {
    const std::u16string chrome = LocalAppData() + u"\\Google\\Chrome\\User Data\\Default\\Cache";
    Write(chrome + u"\\Cache_Data\\data_0", 100);
    Write(chrome + u"\\index", 10);

    // Browser names are compared with case, so "chrome" cleans nothing although Chrome's cache is
    // there. An unknown name gives zero totals, not an error.
    EXPECT_EQ(Of(optimizer_.CleanBrowserCache(u"chrome")), Counted(0, 0));
    EXPECT_EQ(Of(optimizer_.CleanBrowserCache(u"Opera")), Counted(0, 0));
    EXPECT_EQ(Of(optimizer_.CleanBrowserCache(u"Edge")), Counted(0, 0));  // no cache folder
    EXPECT_TRUE(Exists(chrome + u"\\index"));

    Write(LocalAppData() + u"\\Mozilla\\Firefox\\Profiles\\abcd.default\\cache2\\entries\\E1", 7);
    // One call covers several browsers: two Chrome files that survived the calls above and one
    // from Firefox, 100 + 10 + 7 = 117 bytes.
    EXPECT_EQ(Of(optimizer_.CleanBrowserData()), Counted(3, 117));
}

#if !defined(_WIN32)
// Links, a mount and another user's folders, laid out with POSIX calls (under
// Wine, CreateSymbolicLinkW makes no link and junctions cannot be made).
TEST_F(CleanersTest, LinksAreRemovedAsLinksAndNeverFollowed) {
    const fs::path outside = root_.Path() / "outside";
    root_.WriteFile((outside / "precious.txt").u16string(), "precious");
    root_.WriteFile((outside / "tree" / "deep.txt").u16string(), "deep");
    root_.MakeFolder(u"C:\\Windows\\Temp");
    const fs::path temp = root_.Native(u"C:\\Windows\\Temp");
    fs::create_symlink(outside / "precious.txt", temp / "link.txt");
    fs::create_directory_symlink(outside / "tree", temp / "tree-link");
    // The dump is deleted as a single file and not found by a folder walk, so its path needs a
    // link of its own to test.
    fs::create_symlink(outside / "precious.txt", root_.Native(u"C:\\Windows\\MEMORY.DMP"));

    // Two links go, each freeing its own few bytes.
    const std::uint64_t linkSize = (outside / "precious.txt").native().size();
    // A symbolic link's size is the length of the target path it stores, and both links store the
    // same one. Following them would have counted the 8 bytes of "precious" each time.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(2, 2 * linkSize));
    EXPECT_EQ(Testing::ReadFileBytes(outside / "precious.txt"), "precious");
    EXPECT_EQ(Testing::ReadFileBytes(outside / "tree" / "deep.txt"), "deep");
    // A link to a folder is neither entered nor deleted, which is why the count above is two and
    // not three.
    EXPECT_TRUE(fs::is_symlink(temp / "tree-link"));
}

TEST_F(CleanersTest, ALocationThatIsALinkIsNotCleaned) {
    const fs::path elsewhere = root_.Path() / "elsewhere";
    root_.WriteFile((elsewhere / "notes.txt").u16string(), "mine");
    // The parent must exist before the link can be made in it; here Temp itself is the link.
    root_.MakeFolder(u"C:\\Windows");
    fs::create_directory_symlink(elsewhere, root_.Native(u"C:\\Windows\\Temp"));

    // The check covers the starting folder too, not only what the walk meets inside it.
    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(0, 0));
    EXPECT_TRUE(fs::exists(elsewhere / "notes.txt"));
}

TEST_F(CleanersTest, ALinkHigherUpALocationIsNeverFollowed) {
    // A folder only root may list, holding what the cleaners look for.
    const fs::path victim = root_.Path() / "victim";
    // Relative to the victim folder, these are the places the cleaners would reach if Local or
    // C:\Windows led there, so following either link would destroy a file.
    for (const char* file : {"Temp/secret.tmp", "Microsoft/Windows/Explorer/thumbcache_1.db",
                             "Google/Chrome/User Data/Default/Cache/data_0", "Prefetch/APP.pf", "MEMORY.DMP"})
        root_.WriteFile((victim / file).u16string(), "precious");
    ::chmod(victim.c_str(), 0700);
    const std::u16string local = LocalAppData();
    // Cuts the last component, Local, to get its parent: renaming an entry takes write permission
    // on the folder that holds it.
    const std::u16string appData = local.substr(0, local.rfind(u'\\'));
    // This also creates Local, which the child then renames to Local.old. The file moves with it
    // and must not be counted.
    Write(local + u"\\Temp\\own.tmp", 1);

    // Another user who owns C:\Users\<login>\AppData swaps Local for a link
    // to that folder, and C:\Windows is a link to it too.
    Testing::GiveToUnprivileged(root_.Native(appData));
    const fs::path localNative = root_.Native(local);
    // The swap runs without root's rights, which shows that owning AppData is enough to make it;
    // the cleaning below runs in the parent.
    ASSERT_TRUE(Testing::RunUnprivileged([&] {
        fs::rename(localNative, localNative.parent_path() / "Local.old");
        fs::create_directory_symlink(victim, localNative);
    }));
    fs::create_directory_symlink(victim, root_.Native(u"C:\\Windows"));

    EXPECT_EQ(Of(optimizer_.CleanTemporaryFiles()), Counted(0, 0));
    EXPECT_EQ(Of(optimizer_.CleanBrowserData()), Counted(0, 0));
    EXPECT_FALSE(optimizer_.SafeDeleteFile(u"C:\\Windows\\Temp\\secret.tmp"));
    for (const auto& entry : fs::recursive_directory_iterator(victim))
        if (entry.is_regular_file()) {
            EXPECT_EQ(Testing::ReadFileBytes(entry.path()), "precious") << entry.path();
        }
    // Five files and the ten folders above them: Temp, Prefetch, three down to Explorer and five
    // down to Cache. A removed folder would lower the count even with every remaining file intact.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(victim), {}), 15);
}

TEST_F(CleanersTest, AMountInsideALocationIsNotEntered) {
    const fs::path source = root_.Path() / "other-volume";
    root_.WriteFile((source / "keep.tmp").u16string(), "keep");
    root_.WriteFile((source / "inner" / "keep.tmp").u16string(), "keep");
    Write(u"C:\\Windows\\Temp\\plain.tmp", 7);
    const fs::path target = root_.MakeFolder(u"C:\\Windows\\Temp\\mounted");

    const Testing::IsolatedRun run = Testing::RunWithBindMount(source, target, [&] {
        // Makes sure the mount is in place; otherwise the count below would pass just because the
        // folder is empty.
        ASSERT_TRUE(fs::exists(target / "keep.tmp"));
        SystemOptimizer optimizer;
        // Only plain.tmp counts, 7 bytes. Entering the mount would add two files of 4 bytes each,
        // giving three files and 15 bytes.
        EXPECT_EQ(Of(optimizer.CleanTemporaryFiles()), Counted(1, 7));
    });
    if (!run.permitted) GTEST_SKIP() << "cannot mount here: " << run.reason;
    EXPECT_TRUE(run.passed);
    // A bind mount shows the same files at both paths, so a deletion through the mount would be
    // seen here at the source.
    EXPECT_TRUE(fs::exists(source / "keep.tmp"));
    EXPECT_TRUE(fs::exists(source / "inner" / "keep.tmp"));
    EXPECT_FALSE(Exists(u"C:\\Windows\\Temp\\plain.tmp"));
}
#endif

TEST_F(CleanersTest, AFileThatCannotBeRemovedIsSkipped) {
    const fs::path held = Write(u"C:\\Windows\\Temp\\locked\\held.tmp", 1000);
    // Gives fa.tmp to ft.tmp, many neighbours of the held file, so a walk that stopped at the
    // failure would very likely leave some behind.
    for (int i = 0; i < 20; ++i) Write(u"C:\\Windows\\Temp\\f" + std::u16string(1, u'a' + i) + u".tmp", 10);
    Write(u"C:\\Windows\\Prefetch\\APP.pf", 5);
    const auto clean = [] {
        SystemOptimizer optimizer;
        // 20 files of 10 bytes and APP.pf of 5 make 21 files and 205 bytes; the 1000 bytes that
        // could not be deleted must not be added.
        EXPECT_EQ(Of(optimizer.CleanTemporaryFiles()), Counted(21, 205));
    };
#if defined(_WIN32)
    // Held open by another program that shares nothing, deletion included.
    const Testing::ExclusiveHold hold(held);
    ASSERT_TRUE(hold.Held());
    clean();
#else
    // A folder no one but root may change, among files the child may delete.
    Testing::GiveToUnprivileged(root_.Native(u"C:\\Windows"));
    ::chmod(held.parent_path().c_str(), 0555);
    // Deleting a file takes write permission on its folder, which mode 0555 denies even to the
    // owner. Root is not held to that, hence the child.
    EXPECT_TRUE(Testing::RunUnprivileged(clean));
#endif
    EXPECT_TRUE(Exists(u"C:\\Windows\\Temp\\locked\\held.tmp"));
    // The one entry left is the locked folder, so all twenty neighbours are gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.Native(u"C:\\Windows\\Temp")), {}), 1);
}

#if !defined(_WIN32)
TEST_F(CleanersTest, AFolderThatCannotBeListedIsPassedOverAndTheWalkGoesOn) {
    Write(u"C:\\Windows\\Logs\\sealed\\x.log", 1);
    Write(u"C:\\Windows\\Prefetch\\APP.pf", 5);
    // Beside the sealed folder, in whatever order the listing gives them.
    for (char c = 'a'; c <= 'j'; ++c) Write(u"C:\\Windows\\Logs\\" + std::u16string(1, c) + u"\\y.log", 1);
    Testing::GiveToUnprivileged(root_.Native(u"C:\\Windows"));
    ::chmod(root_.Native(u"C:\\Windows\\Logs\\sealed").c_str(), 0);

    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        SystemOptimizer optimizer;
        // Ten y.log files of 1 byte and APP.pf of 5 make 11 files and 15 bytes. The sealed log is
        // not counted, and the Prefetch folder is still cleaned.
        EXPECT_EQ(Of(optimizer.CleanTemporaryFiles()), Counted(11, 15));
    }));
}

// With mode 0 on C:\Windows nothing below it can be looked up, so whether Temp exists is unknown.
// That must not pass for a missing folder, which gives zero totals; a sealed subfolder met during
// the walk, by contrast, is skipped.
TEST_F(CleanersTest, AStatusQueryThatFailsIsRaisedWithTheLocation) {
    Write(u"C:\\Windows\\Temp\\x.tmp", 1);
    Testing::GiveToUnprivileged(root_.Native(u"C:\\Windows"));
    ::chmod(root_.Native(u"C:\\Windows").c_str(), 0);

    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        SystemOptimizer optimizer;
        try {
            optimizer.CleanTemporaryFiles();
            ADD_FAILURE() << "no error raised";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::permission_denied);
            // The message must name the location by its Windows path, not by its path on the host.
            EXPECT_NE(std::string(e.what()).find("C:\\Windows\\Temp"), std::string::npos) << e.what();
        }
    }));
}
#endif

// A folder bearing the dump's name is present but has no file size to read, so the call throws
// instead of reporting zero bytes.
TEST_F(CleanersTest, AMemoryDumpWhoseSizeCannotBeReadIsRaised) {
    root_.MakeFolder(u"C:\\Windows\\MEMORY.DMP");
    EXPECT_THROW(optimizer_.CleanTemporaryFiles(), fs::filesystem_error);
}

}  // namespace
}  // namespace Halvo::Optimizer
