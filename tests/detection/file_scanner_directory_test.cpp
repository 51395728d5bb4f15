/*
 * Scans folders laid out under a private MachineRoot and compares which files are taken, what is
 * counted and which percentages reach the progress callback. SetUp loads a database of two
 * signatures, builds scanner_ over it and lets the callback append to progress_, so a test mainly
 * writes files, scans and compares. ScanDirectory applies the extension, system-file and filter
 * rules on top of the listing that CollectFiles makes. progress_ keeps growing from scan to scan,
 * so a test that compares exact values after a second scan has to clear it first. Tests that rely
 * on symlinks or byte names are built outside Windows.
 */
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection/file_scanner.h"
#include "platform/file_attributes.h"
#include "support/host.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Detection {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class DirectoryScanTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    // Shared, so that a test can build a second scanner with other limits over the same records.
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();
    std::unique_ptr<FileScanner> scanner_;
    // The percentages in the order the callback received them, for as long as a test leaves
    // SetUp's callback in place.
    std::vector<int> progress_;

    void SetUp() override {
        // The file has to be on disk before Load reads it. Severity follows from the names:
        // Trojan.Bad rates 3 and Adware.Meh 2, which CountsThreatsAndListsEachInfectedFile relies
        // on.
        root_.WriteFile(At(u"C:\\db\\virus.db"),
                        Testing::MakeDatabase({{"Trojan.Bad", "BAD-BYTES"}, {"Adware.Meh", "MEH-BYTES"}}));
        // A fatal failure in SetUp keeps the test body from running, so no test works with a null
        // scanner_.
        ASSERT_TRUE(database_->Load(At(u"C:\\db\\virus.db")));
        scanner_ = std::make_unique<FileScanner>(database_);
        scanner_->SetProgressCallback([this](int p) { progress_.push_back(p); });
    }
    // The path of this test's own for a drive path.
    std::u16string At(std::u16string_view path) const { return root_.Own(path); }
};

// None of these files is created, so the answer comes from the path text. The stream part after a
// colon does not count: a.txt:x.exe is judged as .txt and refused, noext:s.txt as a name without
// extension and taken. A name without extension passes (README, .profile), but a bare trailing dot
// (data.) does not. Under a native path the backslash belongs to the name, and a dot in a folder
// name such as x.exe lends the file no extension.
TEST_F(DirectoryScanTest, ShouldScanFileByExtensionAndWindowsNameRules) {
    struct Case {
        const char16_t* path;
        bool scanned;
    } cases[] = {
        {u"C:\\x\\a.exe", true},       {u"C:\\x\\b.txt", false},       {u"C:\\x\\README", true},
        {u"C:\\x\\data.", false},      {u"C:\\x\\.profile", true},     {u"C:\\x\\X.EXE", true},
        {u"C:\\x\\Y.Js", true},        {u"C:\\x\\a.exe:zone", true},   {u"C:\\x\\a.txt:x.exe", false},
        {u"C:\\x\\noext:s.txt", true}, {u"C:\\x\\a.tar.7z", true},     {u"C:\\x\\a.docx", true},
        {u"C:/x/a.pptx", true},        {u"C:\\x.exe\\file", true},     {u"C:\\x\\archive.jar.bak", false},
        {u"/native/dir.exe/b.txt", false}, {u"/native/a\\b.txt", false}, {u"/native/..", true},
        {u"C:\\x\\...", false},        {u"C:\\x\\a.e\u00C9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(scanner_->ShouldScanPath(c.path), c.scanned) << testing::PrintToString(std::u16string(c.path));
    // Adding or dropping an extension changes this count, so such a change fails here until the
    // number is updated with it.
    EXPECT_EQ(FileScanner::ScannedExtensions().size(), 21u);
}

// The containers the content layer opens pass the rule while it is on (a
// threat inside one is found), and only then.
TEST_F(DirectoryScanTest, ContainerExtensionsPassWhileArchivesAreLookedInto) {
    // With content inspection off, the second scanner falls back to the plain extension list,
    // while scanner_ keeps the default limits.
    Content::Limits off;
    off.enabled = false;
    const FileScanner plain(database_, off);
    for (const char16_t* path : {u"C:\\x\\a.tgz", u"C:\\x\\b.GZ", u"C:\\x\\mail.eml", u"C:\\x\\setup.msi",
                                 u"C:\\x\\w.cab", u"C:\\x\\n.docm", u"C:\\x\\backup.tar"}) {
        EXPECT_TRUE(scanner_->ShouldScanPath(path)) << testing::PrintToString(std::u16string(path));
        EXPECT_FALSE(plain.ShouldScanPath(path)) << testing::PrintToString(std::u16string(path));
    }
    // Looking into containers widens the rule by container types and does not open it to
    // everything.
    EXPECT_FALSE(scanner_->ShouldScanPath(u"C:\\x\\notes.txt"));
    // .zip belongs to the plain list, so it passes even with content inspection off.
    EXPECT_TRUE(plain.ShouldScanPath(u"C:\\x\\a.zip"));
}

TEST_F(DirectoryScanTest, SystemFilesAreSkippedHiddenOnesChecked) {
    const auto sys = root_.WriteFile(At(u"C:\\d\\sys.exe"), "BAD-BYTES");
    const auto hidden = root_.WriteFile(At(u"C:\\d\\hidden.exe"), "BAD-BYTES");
    // The call gives back an error, so false means that the attribute was set. Without it the file
    // would be an ordinary .exe and the counts below would be 2.
    ASSERT_FALSE(Platform::WriteFileAttributes(sys, Platform::kFileAttributeSystem));
    ASSERT_FALSE(Platform::WriteFileAttributes(hidden, Platform::kFileAttributeHidden));
    EXPECT_FALSE(scanner_->ShouldScanPath(At(u"C:\\d\\sys.exe")));
    const ScanResult r = scanner_->ScanDirectory(At(u"C:\\d"), true);
    // Both files hold the signature, so one file and one threat show that the system file was left
    // out before matching, not read and found clean.
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
    ASSERT_EQ(r.threats.size(), 1u);
    EXPECT_EQ(r.threats[0].filePath, At(u"C:\\d\\hidden.exe"));
}

TEST_F(DirectoryScanTest, ProgressCountsFilesThatPassTheFilter) {
    root_.WriteFile(At(u"C:\\three\\a.exe"), "1");
    root_.WriteFile(At(u"C:\\three\\b.dll"), "2");
    root_.WriteFile(At(u"C:\\three\\c"), "3");
    ScanResult r = scanner_->ScanDirectory(At(u"C:\\three"), false);
    // The percentage is files done times 100 over files listed, rounded down: 100/3 = 33, 200/3 =
    // 66, 300/3 = 100.
    EXPECT_THAT(progress_, ElementsAre(33, 66, 100));
    EXPECT_EQ(r.filesScanned, 3u);

    progress_.clear();
    root_.WriteFile(At(u"C:\\four\\a.exe"), "1");
    root_.WriteFile(At(u"C:\\four\\b.txt"), "2");
    root_.WriteFile(At(u"C:\\four\\c.dll"), "3");
    root_.WriteFile(At(u"C:\\four\\d.log"), "4");
    r = scanner_->ScanDirectory(At(u"C:\\four"), false);
    // Files refused by the extension rule stay in the total but add no step. Four are listed and
    // two pass, so the calls are 1/4 = 25 and 2/4 = 50, and the scan ends without reaching 100.
    EXPECT_THAT(progress_, ElementsAre(25, 50));
    EXPECT_EQ(r.filesScanned, 2u);

    progress_.clear();
    root_.WriteFile(At(u"C:\\four\\e.com"), "5");  // 5 listed, 3 pass
    scanner_->ScanDirectory(At(u"C:\\four"), false);
    EXPECT_THAT(progress_, ElementsAre(20, 40, 60));

    progress_.clear();
    // With nothing listed there is no total to divide by, so the callback is not called at all and
    // the scan still succeeds.
    root_.MakeFolder(At(u"C:\\empty"));
    r = scanner_->ScanDirectory(At(u"C:\\empty"), true);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(progress_.empty());
}

TEST_F(DirectoryScanTest, FilesLeftOutByTheExtensionRuleAreCountedNotSystemFiles) {
    root_.WriteFile(At(u"C:\\mix\\a.exe"), "1");
    root_.WriteFile(At(u"C:\\mix\\b.txt"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\mix\\d.log"), "4");
    root_.WriteFile(At(u"C:\\mix\\sub\\e.sh"), "5");
    const auto sys = root_.WriteFile(At(u"C:\\mix\\sys.exe"), "6");
    ASSERT_FALSE(Platform::WriteFileAttributes(sys, Platform::kFileAttributeSystem));
    struct Case {
        const char* what;
        ScanOptions options;
        // passedOver is the expected number of files left out for their extension; a file left out
        // for its system attribute belongs to neither count.
        std::size_t scanned, passedOver;
    };
    ScanOptions parallel;
    parallel.jobs = 4;
    ScanOptions all;
    all.allFiles = true;
    ScanOptions included;
    // A pattern that matches everything replaces the extension rule, so the result has to equal
    // that of allFiles.
    included.filter.include.emplace_back("*");
    // Of the five files, the rule takes a.exe and passes over b.txt, d.log and e.sh, giving 1 and
    // 3. Without the rule all four are scanned, giving 4 and 0. sys.exe is missing from both sums
    // each time, and four jobs must count the same as one.
    for (const Case& c : {Case{"rule", {}, 1, 3}, Case{"rule, 4 jobs", parallel, 1, 3},
                          Case{"all files", all, 4, 0}, Case{"include", included, 4, 0}}) {
        const ScanResult r = scanner_->ScanDirectory(At(u"C:\\mix"), true, c.options);
        EXPECT_EQ(r.filesScanned, c.scanned) << c.what;
        EXPECT_EQ(r.passedOverByType, c.passedOver) << c.what;
    }
    // Without recursion e.sh in the subfolder is not listed, which leaves b.txt and d.log.
    EXPECT_EQ(scanner_->ScanDirectory(At(u"C:\\mix"), false).passedOverByType, 2u);
}

TEST_F(DirectoryScanTest, CountsThreatsAndListsEachInfectedFile) {
    root_.WriteFile(At(u"C:\\Scan\\one.exe"), "..BAD-BYTES..");
    root_.WriteFile(At(u"C:\\Scan\\sub\\two.dll"), "MEH-BYTES");
    root_.WriteFile(At(u"C:\\Scan\\sub\\clean.exe"), "fine");
    root_.WriteFile(At(u"C:\\Scan\\sub\\empty.exe"), "");  // unreadable: not counted
    // The folder was created as Scan and is asked for as scan, so this also covers lookup without
    // regard to case.
    const ScanResult r = scanner_->ScanDirectory(At(u"C:\\scan"), true);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.filesScanned, 3u);
    EXPECT_EQ(r.threatsFound, 2u);
    // A folder scan leaves the single-file name and path blank, since there may be several
    // threats; the details stand in threats.
    EXPECT_TRUE(r.virusName.empty());
    EXPECT_TRUE(r.filePath.empty());
    std::vector<std::tuple<std::u16string, std::string, int>> threats;
    for (const auto& t : r.threats) threats.emplace_back(t.filePath, t.virusName, t.severity);
    // Below the folder as the caller spelled it, with the names found on disk.
    EXPECT_THAT(threats, UnorderedElementsAre(std::make_tuple(At(u"C:\\scan\\one.exe"), "Trojan.Bad", 3),
                                              std::make_tuple(At(u"C:\\scan\\sub\\two.dll"), "Adware.Meh", 2)));
    EXPECT_EQ(progress_.size(), 4u);  // the unreadable file still advances progress
}

TEST_F(DirectoryScanTest, NonRecursiveScanStaysInTheFolder) {
    root_.WriteFile(At(u"C:\\top\\a.exe"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\top\\sub\\b.exe"), "BAD-BYTES");
    const ScanResult r = scanner_->ScanDirectory(At(u"C:\\top"), false);
    // The file in sub is infected too, so entering the subfolder would raise both counts to 2.
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
}

TEST_F(DirectoryScanTest, MissingFolderOrFileGivesAnEmptySuccess) {
    root_.WriteFile(At(u"C:\\file.exe"), "BAD-BYTES");
    // Three ways of not being a folder here: a missing one, an existing infected file, and a
    // network path with no place on this machine. The file is not scanned in the folder's stead.
    for (const std::u16string& path :
         {At(u"C:\\nowhere"), At(u"C:\\file.exe"), std::u16string(u"\\\\server\\share")}) {
        const ScanResult r = scanner_->ScanDirectory(path, true);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.filesScanned, 0u);
        EXPECT_EQ(r.threatsFound, 0u);
    }
    EXPECT_TRUE(progress_.empty());
}

#if !defined(_WIN32)
TEST_F(DirectoryScanTest, LinksToFilesAreListedLinksToFoldersNotEntered) {
    const auto target = root_.WriteFile(u"C:\\elsewhere\\t.exe", "BAD-BYTES");
    root_.MakeFolder(u"C:\\walk");
    std::filesystem::create_symlink(target, root_.Native(u"C:\\walk\\link.exe"));
    // If this link were followed, t.exe would be listed a second time below dirlink, and a link to
    // a parent folder could make the walk endless.
    std::filesystem::create_directory_symlink(target.parent_path(), root_.Native(u"C:\\walk\\dirlink"));
    // The target does not exist, so the link leads to no file and is left out of the list.
    std::filesystem::create_symlink(root_.Path() / "dangling", root_.Native(u"C:\\walk\\dangling.exe"));
    const auto files = FileScanner::CollectFiles(root_.Native(u"C:\\walk"), true);
    EXPECT_THAT(files, ElementsAre(root_.Native(u"C:\\walk\\link.exe")));
}
#endif

// Siblings may come in whatever order the disk gives them, so the test checks that folders stay
// together rather than comparing with a fixed list.
TEST_F(DirectoryScanTest, WalkIsDepthFirst) {
    for (const char16_t* f : {u"a\\1", u"a\\x\\2", u"a\\x\\3", u"b\\4", u"5", u"b\\y\\z\\6"})
        root_.WriteFile(At(u"C:\\w\\") + f, "-");
    const std::filesystem::path top = root_.Native(At(u"C:\\w"));
    const auto files = FileScanner::CollectFiles(top, true);
    ASSERT_EQ(files.size(), 6u);
    // Every folder's files (its subfolders' included) come as one run.
    for (const char* folder : {"a", "a/x", "b", "b/y"}) {
        // Puts in the platform's own separator, so that a/x compares properly on Windows too.
        const std::filesystem::path below = std::filesystem::path(folder).make_preferred();
        std::vector<int> at;
        for (size_t i = 0; i < files.size(); ++i) {
            // A file outside the folder gives a relative path that begins with "..": seen from
            // a/x, a/1 becomes ../1. Those are skipped and the positions of the rest collected.
            const auto relative = files[i].lexically_relative(top / below);
            if (!relative.empty() && *relative.begin() != "..") at.push_back(static_cast<int>(i));
        }
        ASSERT_FALSE(at.empty()) << folder;
        // Positions without a gap span exactly as many places as there are files. For a, with 1,
        // x/2 and x/3 at 2, 3 and 4, that is 4 - 2 + 1 = 3; a file of b in between would make the
        // span 4.
        EXPECT_EQ(at.back() - at.front() + 1, static_cast<int>(at.size())) << folder;
    }
}

#if !defined(_WIN32)
TEST_F(DirectoryScanTest, FolderThatRefusesListingIsSkippedAndTheWalkGoesOn) {
    // Five readable and five refused folders, mixed in listing order: a walk
    // that ended at the first refusal would miss readable ones unless all
    // refused folders happened to come last.
    for (int i = 0; i < 5; ++i) {
        const std::u16string n = std::u16string(1, static_cast<char16_t>(u'0' + i));
        root_.WriteFile(u"C:\\tree\\open" + n + u"\\deep\\f.exe", "BAD-BYTES");
        root_.WriteFile(u"C:\\tree\\shut" + n + u"\\f.exe", "BAD-BYTES");
        ::chmod(root_.Native(u"C:\\tree\\shut" + n).c_str(), 0000);
    }
    root_.WriteFile(u"C:\\tree\\top.exe", "BAD-BYTES");
    // Permission bits do not hold back a privileged user, so the scan runs without those rights;
    // otherwise the shut folders would be read as well.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        const ScanResult r = scanner_->ScanDirectory(u"C:\\tree", true);
        EXPECT_TRUE(r.success);
        // Five files below the open folders and top.exe. The refused folders add nothing and do
        // not turn success to false.
        EXPECT_EQ(r.filesScanned, 6u);
        EXPECT_EQ(r.threatsFound, 6u);
    }));
}
#endif

TEST_F(DirectoryScanTest, LockedFileIsNotCountedButAdvancesProgress) {
    root_.WriteFile(At(u"C:\\lk\\open.exe"), "x");
    const auto locked = root_.WriteFile(At(u"C:\\lk\\locked.exe"), "BAD-BYTES");
    // One body of checks for both platforms, which differ just in how the file is made unreadable.
    const auto scan = [&] {
        std::vector<int> seen;
        scanner_->SetProgressCallback([&](int p) { seen.push_back(p); });
        const ScanResult r = scanner_->ScanDirectory(At(u"C:\\lk"), true);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.filesScanned, 1u);
        // The locked file holds the signature, so a threat here would mean that it had been read
        // after all.
        EXPECT_EQ(r.threatsFound, 0u);
        // Both files pass the filter and both advance the percentage, though one of them is
        // counted: 1/2 = 50, 2/2 = 100.
        EXPECT_THAT(seen, ElementsAre(50, 100));
    };
#if defined(_WIN32)
    // Held open by another program that shares nothing.
    const Testing::ExclusiveHold hold(locked);
    // If the hold failed, the file would be readable and the counts in scan() would fail for a
    // misleading reason.
    ASSERT_TRUE(hold.Held());
    scan();
#else
    ::chmod(locked.c_str(), 0000);
    EXPECT_TRUE(Testing::RunUnprivileged(scan));
#endif
}

TEST_F(DirectoryScanTest, StopRequestEndsTheScanBeforeTheNextFile) {
    for (const char16_t* f : {u"1.exe", u"2.exe", u"3.exe"}) root_.WriteFile(At(u"C:\\s\\") + f, "BAD-BYTES");
    // The callback runs after a file has been dealt with, so the request arrives between the first
    // file and the second. All three are infected, which makes the expected counts independent of
    // listing order.
    scanner_->SetProgressCallback([this](int p) {
        progress_.push_back(p);
        scanner_->RequestStop();
    });
    ScanResult r = scanner_->ScanDirectory(At(u"C:\\s"), true);
    // A stopped scan reports no success but keeps what it found up to then.
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(progress_.size(), 1u);

    // The next scan starts afresh.
    scanner_->SetProgressCallback({});
    // The callback was emptied because the old one would ask for a stop again after the first
    // file.
    r = scanner_->ScanDirectory(At(u"C:\\s"), true);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.filesScanned, 3u);
}

TEST_F(DirectoryScanTest, ExceptionFromTheCallbackEndsTheScanWithCountsKept) {
    for (const char16_t* f : {u"1.exe", u"2.exe"}) root_.WriteFile(At(u"C:\\t\\") + f, "BAD-BYTES");
    // The exception must not leave ScanDirectory. It is thrown once the first file has been
    // counted, so that file and its threat stay in the result and the second is not reached.
    scanner_->SetProgressCallback([](int) { throw std::runtime_error("host gave up"); });
    const ScanResult r = scanner_->ScanDirectory(At(u"C:\\t"), true);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
}

#if !defined(_WIN32)
// Names as bytes, which Windows does not have.
TEST_F(DirectoryScanTest, NamesThatAreNotUtf8AreScannedAndShownWithReplacement) {
    const std::filesystem::path folder = root_.MakeFolder(u"C:\\raw");
    // The name is built from bytes because a UTF-16 path cannot carry them. The temporary stream
    // closes at the end of the statement, so the content is on disk before the scan.
    std::ofstream(folder / std::string("bad\xff\xfe.exe"), std::ios::binary) << "BAD-BYTES";
    const ScanResult r = scanner_->ScanDirectory(u"C:\\raw", true);
    EXPECT_EQ(r.filesScanned, 1u);
    ASSERT_EQ(r.threats.size(), 1u);
    // Each of the two invalid bytes becomes one replacement character. The shown path therefore
    // differs from the name on disk, though the file was opened and matched.
    EXPECT_EQ(r.threats[0].filePath, u"C:\\raw\\bad\uFFFD\uFFFD.exe");
}
#endif

TEST_F(DirectoryScanTest, NativeFolderPathsWork) {
    const auto folder = root_.Path() / "native";
    root_.WriteFile((folder / "n.exe").u16string(), "BAD-BYTES");
    // The folder is passed with a trailing separator, which must not be doubled when the file name
    // is joined on.
    const ScanResult r = scanner_->ScanDirectory(folder.u16string() + u"/", true);
    ASSERT_EQ(r.threats.size(), 1u);
    // Below the folder as spelled, its trailing separator included.
    EXPECT_EQ(r.threats[0].filePath, folder.u16string() + u"/n.exe");
}

// The names of the infected files of `r`.
std::vector<std::u16string> ThreatPaths(const ScanResult& r) {
    std::vector<std::u16string> out;
    for (const auto& t : r.threats) out.push_back(t.filePath);
    return out;
}

TEST_F(DirectoryScanTest, AllFilesChecksEveryExtensionButNotSystemFiles) {
    root_.WriteFile(At(u"C:\\lib\\libx.so"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\lib\\tool.py"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\lib\\run.exe"), "clean");
    const auto sys = root_.WriteFile(At(u"C:\\lib\\sys.so"), "BAD-BYTES");
    ASSERT_FALSE(Platform::WriteFileAttributes(sys, Platform::kFileAttributeSystem));
    // Under the default rule .so and .py are left out, so run.exe is the one file scanned. This is
    // the baseline for allFiles below.
    EXPECT_EQ(scanner_->ScanDirectory(At(u"C:\\lib"), true).filesScanned, 1u);
    for (unsigned jobs : {1u, 3u}) {
        ScanOptions options;
        options.allFiles = true;
        options.jobs = jobs;
        const ScanResult r = scanner_->ScanDirectory(At(u"C:\\lib"), true, options);
        // libx.so, tool.py and run.exe. sys.so stays out even with allFiles, with one job and with
        // three.
        EXPECT_EQ(r.filesScanned, 3u);
        EXPECT_THAT(ThreatPaths(r), UnorderedElementsAre(At(u"C:\\lib\\libx.so"), At(u"C:\\lib\\tool.py")));
    }
}

TEST_F(DirectoryScanTest, ExcludedPathsAreNotListedAndIncludesChooseFiles) {
    root_.WriteFile(At(u"C:\\s\\keep.exe"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\s\\cache\\bad.exe"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\s\\a\\cache\\deep.exe"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\s\\a\\skip.dll"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\s\\a\\take.dll"), "BAD-BYTES");
    root_.WriteFile(At(u"C:\\s\\inc\\x.exe"), "BAD-BYTES");

    ScanOptions options;
    // A trailing slash names a folder at any depth, so both s\cache and s\a\cache go. The next
    // pattern has a folder part and a wildcard and drops a\skip.dll, leaving three of the six
    // files.
    options.filter.exclude.emplace_back("cache/");
    options.filter.exclude.emplace_back("a/skip.*");
    ScanResult r = scanner_->ScanDirectory(At(u"C:\\s"), true, options);
    EXPECT_THAT(ThreatPaths(r), UnorderedElementsAre(At(u"C:\\s\\keep.exe"), At(u"C:\\s\\a\\take.dll"),
                                                     At(u"C:\\s\\inc\\x.exe")));
    const auto listed = FileScanner::CollectFiles(root_.Native(At(u"C:\\s")), true, nullptr, &options);
    EXPECT_EQ(listed.size(), 3u);  // the excluded ones are not even listed
    // Excluded files are off the total as well, so progress ends at 3/3 = 100, unlike files
    // refused by the extension rule.
    EXPECT_THAT(progress_.back(), 100);

    // With includes set, a file must match one of them: keep.exe matches neither and is left out,
    // although its extension would pass the default rule.
    ScanOptions included;
    included.filter.include.emplace_back("*.dll");
    included.filter.include.emplace_back("inc/");
    // skip.dll also matches *.dll, so this shows that an exclude wins over an include.
    included.filter.exclude.emplace_back("skip.dll");
    root_.WriteFile(At(u"C:\\s\\inc\\lib.so"), "BAD-BYTES");  // taken whatever its extension
    r = scanner_->ScanDirectory(At(u"C:\\s"), true, included);
    EXPECT_THAT(ThreatPaths(r), UnorderedElementsAre(At(u"C:\\s\\a\\take.dll"), At(u"C:\\s\\inc\\x.exe"),
                                                     At(u"C:\\s\\inc\\lib.so")));
    EXPECT_EQ(r.filesScanned, 3u);
}

TEST_F(DirectoryScanTest, FilesLongerThanTheLimitAreListedAsExaminedInPart) {
    // The signature lies past the bytes examined.
    root_.WriteFile(At(u"C:\\p\\long.exe"), std::string(40, '0') + "BAD-BYTES");
    root_.WriteFile(At(u"C:\\p\\short.exe"), "BAD-BYTES");
    ScanOptions options;
    // long.exe has 40 + 9 = 49 bytes and its signature starts at 40, so a read of 32 ends before
    // it. short.exe fits whole and is still found.
    options.maxReadBytes = 32;
    const ScanResult r = scanner_->ScanDirectory(At(u"C:\\p"), true, options);
    EXPECT_EQ(r.filesScanned, 2u);
    EXPECT_THAT(ThreatPaths(r), ElementsAre(At(u"C:\\p\\short.exe")));
    ASSERT_EQ(r.partial.size(), 1u);
    EXPECT_EQ(r.partial[0].filePath, At(u"C:\\p\\long.exe"));
    EXPECT_EQ(r.partial[0].size, 49u);
    EXPECT_EQ(r.partial[0].examined, 32u);

    // A single file reports the same: the scan succeeds and finds nothing, and the partial entry
    // tells that the tail was not examined.
    const ScanResult file = scanner_->ScanFile(At(u"C:\\p\\long.exe"), options);
    EXPECT_TRUE(file.success);
    EXPECT_FALSE(file.infected);
    ASSERT_EQ(file.partial.size(), 1u);
    EXPECT_EQ(file.partial[0].size, 49u);
    // Without options the 49 bytes lie within the scanner's own limit, so nothing is partial.
    EXPECT_TRUE(scanner_->ScanFile(At(u"C:\\p\\long.exe")).partial.empty());

    // A limit above the scanner's own is that limit.
    options.maxReadBytes = FileScanner::kMaxReadBytes * 2;
    EXPECT_EQ(FileScanner::ReadLimit(options), FileScanner::kMaxReadBytes);
}

TEST_F(DirectoryScanTest, ContentInMemoryIsMatchedUpToTheLimit) {
    ScanResult r = scanner_->ScanBytes("xxBAD-BYTESxx", u"stdin");
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.virusName, "Trojan.Bad");
    EXPECT_THAT(ThreatPaths(r), ElementsAre(u"stdin"));
    // Empty content counts as unreadable, as an empty file does.
    EXPECT_FALSE(scanner_->ScanBytes("", u"stdin").success);
    ScanOptions options;
    // Matching sees just "xxBA", so the signature is cut off, while the partial entry still gives
    // the full size of 2 + 9 + 2 = 13.
    options.maxReadBytes = 4;
    r = scanner_->ScanBytes("xxBAD-BYTESxx", u"stdin", options);
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.infected);
    ASSERT_EQ(r.partial.size(), 1u);
    EXPECT_EQ(r.partial[0].size, 13u);
}

}  // namespace
}  // namespace Halvo::Detection
