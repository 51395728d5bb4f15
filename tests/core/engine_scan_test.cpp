// The engine's scan operations and database update: log lines, results, the
// health figures they feed, and reloading virus.db into a running engine.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine.h"
#include "detection/matcher_cache.h"
#include "detection/testing.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Core {
namespace {

// The start of the log line of a failed update: the database named by the
// path the engine reads it from.
std::string DatabaseFailurePrefix() {
    // The folder is asked for at run time, as it differs between machines. The text ends just
    // before the reason, which the tests look for separately.
    return "Database update failed: " + Platform::Utf16ToUtf8(Platform::CommonAppData()) +
           "\\Halvo\\Database\\virus.db: ";
}


using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::UnorderedElementsAre;

// Start installs signatures and then initializes the engine; tests for an engine without either
// skip it. A test usually takes LogSize as a mark, makes one call and compares LogSince with the
// exact lines expected, so lines from start-up do not get in the way.
class EngineScanTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    Engine engine_;

    // The database must be on disk before Initialize, which loads it. Called without arguments, it
    // gives one signature that the bytes EVIL-BYTES match.
    void Start(const Testing::Signatures& signatures = {{"Trojan.Test", "EVIL-BYTES"}}) {
        Testing::InstallDatabase(root_, signatures);
        ASSERT_TRUE(engine_.Initialize(u""));
    }

    // Log messages written after `from` lines.
    std::vector<std::string> LogSince(size_t from) const {
        const auto lines = root_.LogMessages();
        // The start is limited to the number of lines, so a mark beyond the end gives an empty
        // list and not an invalid iterator.
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }
    size_t LogSize() const { return root_.LogMessages().size(); }

    // Whole seconds since the epoch, the unit of the report timestamps it is compared with.
    static std::int64_t NowSeconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

TEST_F(EngineScanTest, StartUpLoadsTheDatabaseBeforeTheScanner) {
    Start();
    const auto lines = root_.LogMessages();
    const auto loaded = std::find(lines.begin(), lines.end(), "Virus database loaded: 1.2.3");
    ASSERT_NE(loaded, lines.end());
    // Checked before the next line is read, since the iterator may not be followed at the end of
    // the list.
    ASSERT_NE(loaded + 1, lines.end());
    EXPECT_EQ(*(loaded + 1), "File scanner initialized");
    // LogMessages and LogLines list the same lines in the same order, so a position found in one
    // can be used in the other.
    EXPECT_EQ(root_.LogLines()[static_cast<size_t>(loaded - lines.begin())].tag, "INFO ");
    EXPECT_EQ(engine_.DatabaseVersion(), "1.2.3");
}

TEST_F(EngineScanTest, StartUpWithoutADatabaseWarnsAndScansClean) {
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto lines = root_.LogMessages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Virus database not found, will be downloaded on first update"),
              lines.end());
    // An initialized engine without a database answers "0.0.0"; one that was never initialized
    // answers with no value at all, as the last test of this fixture shows.
    EXPECT_EQ(engine_.DatabaseVersion(), "0.0.0");
    root_.WriteFile(u"C:\\x.exe", "EVIL-BYTES");
    const auto r = engine_.ScanFile(u"C:\\x.exe");
    // A scan without signatures counts as done and finds nothing. It is not an error.
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.infected);
}

TEST_F(EngineScanTest, FileScanLogsTheFileAndTheThreat) {
    Start();
    root_.WriteFile(u"C:\\Users\\bad.exe", "..EVIL-BYTES..");
    root_.WriteFile(u"C:\\Users\\good.exe", "fine");
    // Taken after the files are written, so the list below holds what the scan itself logs.
    size_t mark = LogSize();
    auto r = engine_.ScanFile(u"C:\\Users\\bad.exe");
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.virusName, "Trojan.Test");
    // The test signature names no severity, so this is the value the engine gives by itself.
    EXPECT_EQ(r.severity, 3);
    EXPECT_THAT(LogSince(mark), ElementsAre("Scanning file: C:\\Users\\bad.exe",
                                            "Threat detected in: C:\\Users\\bad.exe - Trojan.Test"));
    mark = LogSize();
    r = engine_.ScanFile(u"C:\\Users\\good.exe");
    EXPECT_FALSE(r.infected);
    // A clean file gets just the one line; there is no second line to say that it is clean.
    EXPECT_THAT(LogSince(mark), ElementsAre("Scanning file: C:\\Users\\good.exe"));
}

TEST_F(EngineScanTest, PathsEnterTheLogUnitByUnit) {
    Start();
    const std::u16string path = u"C:\\caf\u00e9\\\U0001F600.exe";
    root_.WriteFile(path, "EVIL-BYTES");
    const size_t mark = LogSize();
    engine_.ScanFile(path);
    // U+1F600 as two three-byte sequences, one per UTF-16 unit.
    EXPECT_EQ(LogSince(mark).front(), "Scanning file: C:\\caf\xc3\xa9\\\xed\xa0\xbd\xed\xb8\x80.exe");
}

// A folder scan logs its start and its totals but not the single threats in it.
TEST_F(EngineScanTest, FolderScanLogsItsTwoLines) {
    Start();
    root_.MakeFolder(u"C:\\Empty");
    size_t mark = LogSize();
    engine_.ScanDirectory(u"C:\\Empty", true);
    EXPECT_THAT(LogSince(mark), ElementsAre("Scanning directory: C:\\Empty",
                                            "Scan completed: 0 files scanned, 0 threats found"));

    root_.WriteFile(u"C:\\Full\\a.exe", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Full\\sub\\b.dll", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Full\\c.exe", "ok");
    mark = LogSize();
    const auto r = engine_.ScanDirectory(u"C:\\Full", true);
    EXPECT_EQ(r.threatsFound, 2u);
    // With several threats there is no one name to give, so the field stays empty and the caller
    // has to look at the count or the list.
    EXPECT_TRUE(r.virusName.empty());
    EXPECT_THAT(LogSince(mark), ElementsAre("Scanning directory: C:\\Full",
                                            "Scan completed: 3 files scanned, 2 threats found"));
}

// Each of the four system folders gets one planted case: infected, clean, empty, and infected with
// a deeper file that must be left out.
TEST_F(EngineScanTest, QuickScanVisitsTheExistingSystemFoldersOnly) {
#if defined(_WIN32)
    GTEST_SKIP() << "the system folders are the machine's own on Windows: their files are not the test's";
#endif
    Start();
    root_.WriteFile(u"C:\\Windows\\System32\\k.dll", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Program Files\\app.exe", "ok");
    root_.MakeFolder(u"C:\\Program Files (x86)");
    root_.WriteFile(u"C:\\Users\\top.exe", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Users\\ana\\Downloads\\deep.exe", "EVIL-BYTES");  // a subfolder: not visited
    const size_t mark = LogSize();
    const auto r = engine_.QuickScan();
    EXPECT_TRUE(r.success);
    // False although two threats were found. For a quick scan the count is what tells, and not
    // this flag.
    EXPECT_FALSE(r.infected);
    // k.dll, app.exe and top.exe make three; deep.exe lies two levels further down and is not
    // counted.
    EXPECT_EQ(r.filesScanned, 3u);
    EXPECT_EQ(r.threatsFound, 2u);
    EXPECT_EQ(r.duration, 0);
    // The order of the folders is fixed, and an existing folder without files still gets its pair
    // of lines.
    EXPECT_THAT(LogSince(mark),
                ElementsAre("Starting quick scan", "Scanning directory: C:\\Windows\\System32",
                            "Scan completed: 1 files scanned, 1 threats found",
                            "Scanning directory: C:\\Program Files", "Scan completed: 1 files scanned, 0 threats found",
                            "Scanning directory: C:\\Program Files (x86)",
                            "Scan completed: 0 files scanned, 0 threats found", "Scanning directory: C:\\Users",
                            "Scan completed: 1 files scanned, 1 threats found", "Quick scan completed"));
}

// The files lie at different depths, one directly in the root of the drive, so both the top level
// and the descent are covered.
TEST_F(EngineScanTest, FullScanWalksTheSystemDrive) {
    Start();
    root_.WriteFile(u"C:\\a\\b\\c\\one.exe", "EVIL-BYTES");
    root_.WriteFile(u"C:\\two.exe", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Users\\x\\three.dll", "EVIL-BYTES");
    const size_t mark = LogSize();
    const auto r = engine_.FullScan();
    EXPECT_TRUE(r.success);
    // Names as the listing spells them; the machine's own C:\Users may be
    // spelled otherwise.
    std::vector<std::u16string> found;
    for (const auto& threat : r.threats) {
        std::u16string path = threat.filePath;
        // Lowers the letters A to Z alone, which is enough for the planted names and does not
        // depend on a locale.
        for (char16_t& c : path)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        found.push_back(std::move(path));
    }
#ifdef _WIN32
    // The drive is the machine's own, and other tests running at once may
    // hold the same test signature in their temporary folders below it.
    EXPECT_THAT(found, IsSupersetOf({u"c:\\a\\b\\c\\one.exe", u"c:\\two.exe", u"c:\\users\\x\\three.dll"}));
#else
    EXPECT_THAT(found, UnorderedElementsAre(u"c:\\a\\b\\c\\one.exe", u"c:\\two.exe", u"c:\\users\\x\\three.dll"));
#endif
    EXPECT_EQ(r.threatsFound, found.size());
    const auto lines = LogSince(mark);
    // The third line holds the totals. It is counted here but its text is not compared, as the
    // number of files on the drive is not the test's to fix.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Starting full scan");
    EXPECT_EQ(lines[1], "Scanning directory: C:\\");
    EXPECT_EQ(lines[3], "Full scan completed");
}

// Adds up the four kinds of scan and checks that a scan made of several folder scans is not
// counted twice, once for its folders and once as a whole.
TEST_F(EngineScanTest, ScansFeedTheHealthRecordOnce) {
    Start();
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 0u);
    EXPECT_EQ(engine_.GetSystemHealth().lastScan, TimePoint{});
    // The two files lie in different quick-scan folders, so a quick scan has to find two.
    root_.WriteFile(u"C:\\Users\\bad.exe", "EVIL-BYTES");
    root_.WriteFile(u"C:\\Windows\\System32\\bad.dll", "EVIL-BYTES");

    const auto before = std::chrono::system_clock::now();
    engine_.ScanFile(u"C:\\Users\\bad.exe");
    const HealthRecord afterFile = engine_.GetSystemHealth();
    EXPECT_EQ(afterFile.threatsDetected, 1u);
    // The record keeps time in Ticks, so the earlier time is cut to the same unit. Uncut, it could
    // seem later than a scan made just after it.
    EXPECT_GE(afterFile.lastScan, std::chrono::time_point_cast<Ticks>(before));

    engine_.ScanDirectory(u"C:\\Users", true);               // +1
    const size_t quick = engine_.QuickScan().threatsFound;  // counted once for the whole scan
    const size_t full = engine_.FullScan().threatsFound;
#ifdef _WIN32
    // Below the machine's own C:\ other tests may hold the test signature too.
    EXPECT_GE(quick, 2u);
    EXPECT_GE(full, 2u);
#else
    EXPECT_EQ(quick, 2u);
    EXPECT_EQ(full, 2u);
#endif
    // The 2 stands for the file scan and the folder scan, with one threat each. Where the drive is
    // the test's own this gives 2 + 2 + 2 = 6.
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 2 + quick + full);
    EXPECT_GE(engine_.GetSystemHealth().lastScan, afterFile.lastScan);

    // After a shutdown the record is the empty one and no update runs; the
    // count starts again with the next start.
    engine_.Shutdown();
    // Kept to show that the refused update below does not write a single byte to the log.
    const std::string log = root_.ReadLog();
    const HealthRecord stopped = engine_.GetSystemHealth();
    EXPECT_EQ(stopped.score, 0);
    EXPECT_EQ(stopped.dbVersion, "");
    EXPECT_EQ(stopped.threatsDetected, 0u);
    EXPECT_EQ(stopped.lastScan, TimePoint{});
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_EQ(root_.ReadLog(), log);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 0u);
    engine_.ScanFile(u"C:\\Users\\bad.exe");
    // One and not seven: the count from before the shutdown is not carried over.
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 1u);
}

// The same call takes a folder or a file and decides by what lies at the path. A path with nothing
// there gives a failed result.
TEST_F(EngineScanTest, ScanPathChoosesFolderOrFile) {
    Start();
    root_.WriteFile(u"C:\\Dir\\x.exe", "EVIL-BYTES");
    // The folder was made as "Dir" and is asked for as "dir", so letter case must not matter. The
    // found path repeats the caller's spelling.
    auto r = engine_.ScanPath(u"C:\\dir");
    EXPECT_EQ(r.threatsFound, 1u);
    // A folder's result carries its paths in the list of threats, while a file's result names the
    // file itself.
    EXPECT_TRUE(r.filePath.empty());
    ASSERT_EQ(r.threats.size(), 1u);
    EXPECT_EQ(r.threats[0].filePath, u"C:\\dir\\x.exe");
    r = engine_.ScanPath(u"C:\\dir\\x.exe");
    EXPECT_EQ(r.filePath, u"C:\\dir\\x.exe");
    EXPECT_EQ(r.virusName, "Trojan.Test");
    EXPECT_FALSE(engine_.ScanPath(u"C:\\nothing").success);
}

TEST_F(EngineScanTest, ProgressCallbackReachesTheScanner) {
    // Set before Start on purpose: no scanner exists yet to take the callback, and it must not be
    // kept for later. The folder scan after Start would run into FAIL if it were.
    engine_.SetProgressCallback([](int) { FAIL() << "installed before the scanner existed"; });
    Start();
    for (const char16_t* f : {u"C:\\P\\1.exe", u"C:\\P\\2.exe", u"C:\\P\\3.exe"}) root_.WriteFile(f, "x");
    engine_.ScanDirectory(u"C:\\P", true);  // no callback left from before Initialize
    std::vector<int> seen;
    engine_.SetProgressCallback([&](int p) { seen.push_back(p); });
    engine_.ScanDirectory(u"C:\\P", true);
    // One call per file, with the percentage cut to a whole number: 1 of 3 is 33, 2 of 3 is 66, 3
    // of 3 is 100.
    EXPECT_THAT(seen, ElementsAre(33, 66, 100));
}

TEST_F(EngineScanTest, UpdateReloadsTheDatabaseIntoTheRunningEngine) {
    Start({{"Old.Sig", "OLD-BYTES"}});
    root_.WriteFile(u"C:\\Users\\new.exe", "NEW-BYTES");
    // The same file is scanned before and after the update. The clean answer given here must not
    // be reused once new signatures are loaded.
    EXPECT_FALSE(engine_.ScanFile(u"C:\\Users\\new.exe").infected);
    const size_t historyBefore = engine_.ReportHistory().size();

    Testing::InstallDatabase(root_, {{"New.Sig", "NEW-BYTES"}}, "2.0.1");
    const size_t mark = LogSize();
    // The report's timestamp has to lie between this moment and the end of the test, both in whole
    // seconds.
    const std::int64_t before = NowSeconds();
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_THAT(LogSince(mark), ElementsAre("Updating virus database...", "Virus database updated successfully"));
    EXPECT_EQ(root_.LogLines()[mark].tag, "INFO ");
    EXPECT_EQ(root_.LogLines()[mark + 1].tag, "INFO ");
    EXPECT_EQ(engine_.DatabaseVersion(), "2.0.1");
    EXPECT_EQ(engine_.GetSystemHealth().dbVersion, "2.0.1");
    const auto r = engine_.ScanFile(u"C:\\Users\\new.exe");
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.virusName, "New.Sig");

    const auto history = engine_.ReportHistory();
    // Compared with the size from before, because start-up may have left reports of its own.
    ASSERT_EQ(history.size(), historyBefore + 1);
    EXPECT_EQ(history.back().type, "DatabaseUpdate");
    EXPECT_EQ(history.back().message, "Virus database updated");
    EXPECT_EQ(history.back().severity, "Info");
    EXPECT_TRUE(history.back().details.empty());
    EXPECT_GE(history.back().timestamp, before);
    EXPECT_LE(history.back().timestamp, NowSeconds());
}

// An update replaces the signatures only when the new file could be read completely. In each
// failing case the version, the detection and the report history have to stay as they were.
TEST_F(EngineScanTest, FailedUpdateKeepsTheOldSignatures) {
    Start({{"Old.Sig", "OLD-BYTES"}});
    root_.WriteFile(u"C:\\Users\\old.exe", "OLD-BYTES");
    const size_t historyBefore = engine_.ReportHistory().size();
    // Each row is a state of the file and a piece of the reason that must be logged, so the three
    // failures can be told apart by the reader of the log.
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // nullopt: removed
        const char* reason;
    } cases[] = {
        {"garbage", std::string("this is not an enciphered database"), "cannot be deciphered"},
        {"empty", std::string(), "empty"},
        {"missing", std::nullopt, "cannot be opened"},
    };
    for (const Case& c : cases) {
        const auto path = root_.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db");
        // Removed first in each round. In the last case nothing is written afterwards, which
        // leaves the file missing; removing a file that is not there is no error.
        std::filesystem::remove(path);
        if (c.bytes) root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db", *c.bytes);
        const size_t mark = LogSize();
        EXPECT_FALSE(engine_.UpdateDatabase()) << c.what;
        const auto lines = LogSince(mark);
        ASSERT_EQ(lines.size(), 2u) << c.what;
        EXPECT_EQ(lines[0], "Updating virus database...");
        EXPECT_EQ(root_.LogLines()[mark + 1].tag, "ERROR") << c.what;
        // With a start position of 0, rfind can match nowhere but at the beginning, so this is a
        // test for the prefix.
        EXPECT_EQ(lines[1].rfind(DatabaseFailurePrefix(), 0), 0u)
            << lines[1];
        EXPECT_NE(lines[1].find(c.reason), std::string::npos) << lines[1];
        EXPECT_EQ(engine_.DatabaseVersion(), "1.2.3") << c.what;
        EXPECT_EQ(engine_.ScanFile(u"C:\\Users\\old.exe").virusName, "Old.Sig") << c.what;
    }
    // A failed update is logged but adds no report.
    EXPECT_EQ(engine_.ReportHistory().size(), historyBefore);
}

// Three threads scan one infected file while the database is exchanged twenty times. The
// signature's bytes stay the same and just its name alternates, so a clean answer or a foreign
// name means that a scan saw a half-exchanged database.
TEST_F(EngineScanTest, ScansKeepRunningWhileTheDatabaseIsReloaded) {
    Start({{"Same.Sig", "SHARED-BYTES"}});
    root_.WriteFile(u"C:\\Users\\x.exe", "..SHARED-BYTES..");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                const auto r = engine_.ScanFile(u"C:\\Users\\x.exe");
                // Adds one for a wrong answer and nothing for a right one. Both names are
                // accepted, since a scan may run on either side of an exchange.
                wrong += !r.infected || (r.virusName != "Same.Sig" && r.virusName != "Renamed.Sig");
                ++scans;
            }
        });
    for (int i = 0; i < 20; ++i) {
        // Even rounds install Renamed.Sig and odd rounds Same.Sig, so each update after the first
        // really changes the name.
        Testing::InstallDatabase(root_, {{i % 2 ? "Same.Sig" : "Renamed.Sig", "SHARED-BYTES"}});
        EXPECT_TRUE(engine_.UpdateDatabase());
    }
    // The flag is raised before the joins, as the threads leave their loops only when they see it.
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    // Guards against an empty success: without a single scan, the number of wrong answers would be
    // zero as well.
    EXPECT_GT(scans, 0);
}

TEST_F(EngineScanTest, SignaturesTheMatcherCannotCompileAreStillFoundAndSaidSo) {
    // Both matchers: the portable one serves first, the compiled one may
    // take over.
    Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>([](std::string_view) { return true; });
    // Both faults have to be in place before Start, which loads the database and compiles its
    // signatures.
    Detection::TestHooks::SetCompileFault<Detection::PortableMatcher>([](std::string_view) { return true; });
    Start({{"Trojan.A", "AAAA-BYTES"}, {"Worm.B", "BBBB-BYTES"}});
    // Taken back right after the load, before the checks that can end the test, so that later
    // compiles are not made to fail as well.
    Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>({});
    Detection::TestHooks::SetCompileFault<Detection::PortableMatcher>({});
    const auto lines = root_.LogMessages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Signature matcher could not compile 2 signatures; they are searched one by one"),
              lines.end());
    // Worm.B's bytes come first in the file, but Trojan.A is reported. The order in the database
    // decides, also when signatures are searched one by one.
    root_.WriteFile(u"C:\\x.exe", "..BBBB-BYTES..AAAA-BYTES");
    EXPECT_EQ(engine_.ScanFile(u"C:\\x.exe").virusName, "Trojan.A");
}

// The calls must answer with a failed result or no value, and not reach into parts of the engine
// that do not exist yet.
TEST_F(EngineScanTest, NothingRunsBeforeInitialize) {
    root_.WriteFile(u"C:\\x.exe", "x");
    EXPECT_FALSE(engine_.ScanFile(u"C:\\x.exe").success);
    EXPECT_FALSE(engine_.ScanDirectory(u"C:\\", true).success);
    EXPECT_FALSE(engine_.QuickScan().success);
    EXPECT_FALSE(engine_.FullScan().success);
    EXPECT_FALSE(engine_.ScanPath(u"C:\\x.exe").success);
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_EQ(engine_.DatabaseVersion(), std::nullopt);
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 0u);
    // Refused calls do not even create the log file.
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

}  // namespace
}  // namespace Halvo::Core

namespace Halvo::Core {
namespace {

// Starts two engines one after the other on the same machine root. The first finds no matcher
// cache and the second can use the one left behind; neither the log nor the scan result may show
// the difference.
TEST(EngineMatcherCache, StartsWithAndWithoutTheCacheLogAndAnswerTheSame) {
    Testing::MachineRoot root;
    Testing::InstallDatabase(root, {{"Trojan.A", "AAAA-BYTES"}, {"Worm.B", "BBBB-BYTES"}});
    root.WriteFile(u"C:\\x.exe", "..BBBB-BYTES..AAAA-BYTES");
    const auto cache = root.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db.matcher");
    std::vector<std::vector<std::string>> logs;
    for (const char* state : {"cold", "warm"}) {
        // Both runs write to the same log, so each run's share is cut out from this position on.
        const std::size_t before = root.LogMessages().size();
        Engine engine;
        ASSERT_TRUE(engine.Initialize(u"")) << state;
        // The answer must be right at once, before the loop below has given the background compile
        // any time.
        EXPECT_EQ(engine.ScanFile(u"C:\\x.exe").virusName, "Trojan.A") << state;
        // A shutdown ends a compile still running: the cold start's is
        // given the time to write the cache.
        for (int i = 0; i < 3000 && Detection::MatcherCacheSupported() && !std::filesystem::exists(cache); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Shut down before the log is read, so that the closing lines belong to the run being
        // compared.
        engine.Shutdown();
        const auto lines = root.LogMessages();
        logs.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        // Where the cache is not supported the file must be absent, and the comparison of the two
        // runs still holds.
        EXPECT_EQ(std::filesystem::is_regular_file(cache), Detection::MatcherCacheSupported()) << state;
    }
    EXPECT_EQ(logs[0], logs[1]);
}

}  // namespace
}  // namespace Halvo::Core
