// Real-time protection that scans: files that change in a watched folder
// while protection is on are scanned, and threats are reported and counted.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#if defined(_WIN32)
#include <process.h>
#endif

#include <gtest/gtest.h>

#include "core/engine.h"
#include "common/signature_file.h"
#include "platform/file_attributes.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The same bytes serve as the signature in the database and as the payload of the test files, so a
// file that holds them anywhere matches. The "\\" is one backslash in memory, which makes 68
// characters.
constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The trailing space belongs to the prefix: ThreatLines cuts off exactly this length, and what is
// left has to equal a path.
constexpr std::string_view kThreatLine = "Realtime threat detected: ";
// The watched folder the tests drop files into.
#if defined(_WIN32)
const std::string kPublic = "C:\\Users\\HalvoTest-" + std::to_string(::_getpid());
#else
// This is the folder as the log spells it, while public_ is the native path the tests write
// through. Both must mean the same folder, or the expected lines never match.
const std::string kPublic = "C:\\Users\\Public";
#endif

// Each test gets its own machine root, a database with one signature and an engine that has not
// started. Start brings the engine up with protection on; the test then changes files under
// public_ and follows the result through the log, since scanning happens in the background. Files
// are often prepared in outside_, which is not below a watched folder, and moved in finished, so
// that preparing them causes no scan of its own.
class EngineRealtimeScanTest : public ::testing::Test {
protected:
    // Runs before Start, so the database is in place when Initialize looks for it. Start may still
    // add a configuration file, because the engine is not touched here.
    void SetUp() override {
#if !defined(_WIN32)
        public_ = root_.MakeFolder(u"C:\\Users\\Public");
#endif
        outside_ = root_.MakeFolder(u"C:\\Staging");
        // The version goes in as one number and comes out as text: 10203 is read back as "1.2.3"
        // in Start, the last two pairs of digits being the second and third parts.
        const std::string plain = Common::SerializeDatabasePlaintext(
            10203, {Common::SignatureRecord{"EICAR-Test-File", std::string(kEicar), {}}});
        root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db", Common::EncipherDatabase(plain));
    }

    // Brings the engine to the state the tests need, and has to return void because the ASSERT
    // macros return from the function they stand in. The order matters: configuration file first,
    // then Initialize, then protection.
    void Start(std::string_view config = "") {
        if (!config.empty()) root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", config);
        ASSERT_TRUE(engine_.Initialize(u""));
        // Shows that the signature database was really loaded. Without this check, a test that
        // expects no report could pass just because nothing can be detected.
        ASSERT_EQ(engine_.DatabaseVersion(), "1.2.3");
        ASSERT_TRUE(engine_.StartRealtimeProtection());
#if defined(_WIN32)
        // C:\Users is the system's for every test: each has a folder of its
        // own there, made once the watch is on (Wine's watch does not see
        // into folders that were there before; see doc/platform-windows.md).
        public_ = root_.MakeFolder(Platform::Utf8ToUtf16(kPublic));
#endif
    }

    // Gives the reported paths in log order, with repeats kept, so the size of the result tells
    // whether a file was reported twice.
    std::vector<std::string> ThreatLines() const {
        std::vector<std::string> out;
        for (const auto& l : root_.LogMessages())
            if (l.starts_with(kThreatLine)) out.push_back(l.substr(kThreatLine.size()));
        return out;
    }

    // Waits up to `limit` for the threat line naming `path` (UTF-8).
    bool WaitForThreat(const std::string& path, milliseconds limit = milliseconds(5000)) const {
        // A steady clock keeps the limit true even if the system time is set while the test runs.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The log is read before the time is checked, so there is at least one look however short
        // the limit. With the default of 5000 ms and pauses of 50 ms that makes at most about 100
        // looks.
        do {
            const auto lines = ThreatLines();
            // The whole rest of the line must equal the path. A report for a longer path, such as
            // a member inside an archive, does not count as one for the archive itself.
            if (std::find(lines.begin(), lines.end(), path) != lines.end()) return true;
            std::this_thread::sleep_for(milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Declared before the engine and so destroyed after it: the folders and the log are still
    // there while the engine is taken down.
    Testing::MachineRoot root_;
    fs::path public_;
    fs::path outside_;
    Engine engine_;
};

// Follows one file from its arrival in a folder that is itself new to the warning in the log and
// the count in the health record. The folder is made after protection starts, so its contents have
// to be noticed without a watch that was there from the beginning.
TEST_F(EngineRealtimeScanTest, EicarCopiedIntoAWatchedFolderIsReportedAndCounted) {
    Start();
    // Taken before the first write, so the three seconds checked below cover the copying as well
    // as the detection.
    const auto started = std::chrono::steady_clock::now();
    std::ofstream(outside_ / "eicar.com", std::ios::binary) << kEicar;
    // A new subfolder with a name outside ASCII: its line is UTF-8.
    const fs::path cafe(u"Caf\u00e9");
    fs::create_directories(public_ / cafe);
    fs::copy_file(outside_ / "eicar.com", public_ / cafe / "eicar.com");

    // U+00E9 appears in the log as the two UTF-8 bytes C3 A9. The test stops here on failure, as
    // the checks below mean nothing without a report.
    ASSERT_TRUE(WaitForThreat(kPublic + "\\Caf\xc3\xa9\\eicar.com"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // A warning naming the file only, not the threat.
    const auto lines = root_.LogLines();
    // Compares level and text together. Level tags are five characters wide, so "WARN " carries a
    // trailing space.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        Testing::LogLine{"WARN ", "Realtime threat detected: " + kPublic + "\\Caf\xc3\xa9\\eicar.com"}),
              lines.end());
    const HealthRecord health = engine_.GetSystemHealth();
    // Exactly one, although making the folder and copying the file can raise several change
    // events.
    EXPECT_EQ(health.threatsDetected, 1u);
    // Real-time scans are not scan operations: the last-scan time stays.
    EXPECT_EQ(health.lastScan, TimePoint{});
}

#if !defined(_WIN32)
TEST_F(EngineRealtimeScanTest, AChangedFileThatCannotBeReadIsReportedUntilItIsRead) {
    // The engine runs as nobody, for whom a file of mode 000 cannot be read.
    Testing::GiveToUnprivileged(root_.Path());
    // The lambda holds the whole life of the engine, from Start to Shutdown, so its file access is
    // subject to the permissions. An ASSERT that fails in it leaves just the lambda.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Start();
        // The later scores are compared with this one, so the test depends on the size of the
        // deduction and not on the full score.
        const HealthRecord before = engine_.GetSystemHealth();
        // The file is written and sealed outside, then moved in. Renaming needs rights on the two
        // folders and not on the file, so the watched folder gets a file that was unreadable from
        // its first moment there.
        std::ofstream(outside_ / "sealed.com", std::ios::binary) << kEicar;
        fs::permissions(outside_ / "sealed.com", fs::perms::none);
        fs::rename(outside_ / "sealed.com", public_ / "sealed.com");
        const std::string line =
            "Realtime protection could not check " + kPublic + "\\sealed.com: cannot be read: Permission denied";
        bool logged = false;
        // Up to 100 rounds of 50 ms, about five seconds. The loop ends early once the line is
        // there.
        for (int i = 0; i < 100 && !logged; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            const auto lines = root_.LogLines();
            logged = std::find(lines.begin(), lines.end(), Testing::LogLine{"WARN ", line}) != lines.end();
        }
        ASSERT_TRUE(logged) << "no line: " << line << "\n" << root_.ReadLog();
        // One file that could not be checked costs ten points until it has been read.
        EXPECT_EQ(engine_.GetSystemHealth().score, before.score - 10);
        const auto warnings = engine_.Warnings();
        // The number at the end of the prefix is part of the check: one file is owed, however
        // often the engine has tried it.
        EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                               [](const std::string& w) {
                                   return w.starts_with("Realtime protection could not check 1 changed file");
                               }),
                  warnings.end());

        // Readable again and changed: scanned, found, and no longer owed.
        fs::permissions(public_ / "sealed.com", fs::perms::owner_read | fs::perms::owner_write);
        // Appending creates a change to react to and leaves the signature bytes at the start
        // untouched, so the file still matches.
        std::ofstream(public_ / "sealed.com", std::ios::binary | std::ios::app) << "\n";
        EXPECT_TRUE(WaitForThreat(kPublic + "\\sealed.com"));
        // Read without a further wait, so the file must be off the list of unchecked ones by the
        // time its threat line can be seen.
        EXPECT_EQ(engine_.GetSystemHealth().score, before.score);
        const auto messages = root_.LogMessages();
        // The complaint is logged once for the file, not once for each failed attempt.
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1);
        // Shut down inside the lambda, so the engine that was started there also ends there.
        engine_.Shutdown();
    }));
}

// Checks two ways in which an unreadable folder can appear, the single warning that covers both,
// and the recovery. Recovery has two halves: what the folders already hold is scanned, and later
// changes in them are seen.
TEST_F(EngineRealtimeScanTest, AFolderThatCannotBeReadIsReportedUntilItCanBe) {
    // As nobody, a folder it may not read can be neither watched nor
    // listed: one there at the start and one moved in later.
    fs::create_directories(public_ / "early");
    // The order is forced: the file is written while the folder is open, then the folder is
    // closed, and then the tree is handed to the unprivileged user under whom the engine runs.
    std::ofstream(public_ / "early" / "e.com", std::ios::binary) << kEicar;
    fs::permissions(public_ / "early", fs::perms::none);
    Testing::GiveToUnprivileged(root_.Path());
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Start();
        const int full = 100;  // protection on, signatures loaded
        fs::create_directories(outside_ / "late");
        std::ofstream(outside_ / "late" / "l.com", std::ios::binary) << kEicar;
        // Write and search only: it may be moved, not watched or listed.
        fs::permissions(outside_ / "late", fs::perms::owner_write | fs::perms::owner_exec);
        fs::rename(outside_ / "late", public_ / "late");
        // Builds the full expected line for one folder, with its level, so both folders are
        // checked against the same wording.
        const auto line = [](const std::string& name) {
            return Testing::LogLine{"WARN ", "Realtime protection cannot read folder " + kPublic + "\\" + name +
                                                 ": Permission denied; changes inside it are not scanned"};
        };
        // Polls like WaitForThreat, for about five seconds, but compares whole log lines, so it
        // also serves for lines that are not threats.
        const auto logged = [&](const Testing::LogLine& wanted) {
            for (int i = 0; i < 100; ++i) {
                const auto lines = root_.LogLines();
                if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
                std::this_thread::sleep_for(milliseconds(50));
            }
            return false;
        };
        ASSERT_TRUE(logged(line("early"))) << root_.ReadLog();
        ASSERT_TRUE(logged(line("late"))) << root_.ReadLog();
        // The deduction is made once and not per folder: with two unreadable folders the score is
        // 90, not 80.
        EXPECT_EQ(engine_.GetSystemHealth().score, full - 10);
        const auto warnings = engine_.Warnings();
        EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                               [](const std::string& w) {
                                   // The count covers both folders and the one found at the start
                                   // is named first. The comparison ends there, which leaves the
                                   // wording of the rest of the list open.
                                   return w.starts_with("Realtime protection cannot read 2 folders, whose changes are "
                                                        "not scanned (" + kPublic + "\\early: Permission denied");
                               }),
                  warnings.end());

        // Opened up: watched, what it holds scanned, and no longer owed.
        fs::permissions(public_ / "early", fs::perms::owner_all);
        fs::permissions(public_ / "late", fs::perms::owner_all);
        // Nothing inside the folder changes after it is opened, so this file can be found only if
        // the folder's existing contents are gone through.
        EXPECT_TRUE(WaitForThreat(kPublic + "\\early\\e.com"));
        EXPECT_TRUE(WaitForThreat(kPublic + "\\late\\l.com"));
        EXPECT_TRUE(logged(Testing::LogLine{"INFO ", "Realtime protection can read folder " + kPublic + "\\late again"}));
        EXPECT_EQ(engine_.GetSystemHealth().score, full);
        // A file that is new after the recovery shows that the folder is now watched, and was not
        // just listed once.
        std::ofstream(public_ / "late" / "again.com", std::ios::binary) << kEicar;
        EXPECT_TRUE(WaitForThreat(kPublic + "\\late\\again.com"));
        engine_.Shutdown();
    }));
}
#endif

// The report joins the archive's path and the member's name with "!". The member keeps the "/" it
// has in the archive, while the path before it uses "\".
TEST_F(EngineRealtimeScanTest, AThreatInsideAZipIsReportedWithItsMember) {
    Start();
    std::ofstream(outside_ / "drop.zip", std::ios::binary)
        << Testing::MakeZip({{"a.txt", "hello"}, {"dir/e.com", std::string(kEicar)}});
    // Moving the finished archive in makes it appear complete, so no half-written zip is there to
    // be scanned.
    fs::rename(outside_ / "drop.zip", public_ / "drop.zip");
    ASSERT_TRUE(WaitForThreat(kPublic + "\\drop.zip!dir/e.com"));
    // The clean member adds nothing: two members, one threat.
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 1u);
}

// The signature is complete after the first flush, so a scan at each change would report the file
// several times. One report shows that scanning waits for the writes to end.
TEST_F(EngineRealtimeScanTest, AFileBeingWrittenIsScannedOnceAfterItStopsChanging) {
    Start();
    {
        std::ofstream out(public_ / "growing.exe", std::ios::binary);
        out << kEicar << std::flush;
        // Six rounds of 100 ms keep the file changing for about 600 ms and add 6 x 4096 = 24576
        // bytes behind the signature.
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(milliseconds(100));
            out << std::string(4096, 'A') << std::flush;
        }
    }
    ASSERT_TRUE(WaitForThreat(kPublic + "\\growing.exe"));
    // The first report is already there. This pause gives a second, unwanted one the time to show
    // up before the lines are counted.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(ThreatLines().size(), 1u);
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 1u);
}

// Each file holds the signature, so a missing report can come only from the filter or the
// exclusions. The files that must be reported come last, and their arrival tells when it is time
// to count.
TEST_F(EngineRealtimeScanTest, OnlyFilesThatPassTheFilterAndTheExclusionsAreScanned) {
    Start(R"({"realtime":{"exclusions":["\\Excluded\\", 7, ""]},"quarantine":{}})");
    fs::create_directories(public_ / "Excluded");
    const struct {
        const char* name;
        bool systemAttribute;
    } skipped[] = {
        {"notes.txt", false},          // extension not scanned
        {"Excluded/tool.exe", false},  // excluded by the configuration
        {"driver.sys", true},          // system attribute
    };
    for (const auto& s : skipped) {
        // Just the last part of the name is used for staging: "Excluded/tool.exe" is written as
        // tool.exe and gets its folder in the move.
        const fs::path staged = outside_ / fs::path(s.name).filename();
        std::ofstream(staged, std::ios::binary) << kEicar;
        // The attribute is set before the move, so the file never lies in the watched folder
        // without it. The call gives a value that tests false on success, hence ASSERT_FALSE.
        if (s.systemAttribute) {
            ASSERT_FALSE(Platform::WriteFileAttributes(staged, Platform::kFileAttributeSystem));
        }
        fs::rename(staged, public_ / s.name);
    }
    // Renamed to a scanned name, and a plain infected file last.
    std::ofstream(public_ / "download.part", std::ios::binary) << kEicar;
    // The content was written under the other name, so the rename itself has to lead to a scan.
    fs::rename(public_ / "download.part", public_ / "setup.exe");
    std::ofstream(public_ / "last.exe", std::ios::binary) << kEicar;

    ASSERT_TRUE(WaitForThreat(kPublic + "\\last.exe"));
    // A short wait is enough, since this file was ready before the one that has just been
    // reported.
    ASSERT_TRUE(WaitForThreat(kPublic + "\\setup.exe", milliseconds(1000)));
    const auto lines = ThreatLines();
    // Two lines in all: none of the three skipped files was reported, and neither was
    // download.part under its first name.
    EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 2u);
}

// Checks that the engine opens a file by its native name and not by the text shown in the log,
// which cannot always be turned back into that name.
TEST_F(EngineRealtimeScanTest, NamesThatWideTextCannotShowAreScannedWhereTheyLie) {
#if defined(_WIN32)
    GTEST_SKIP() << "names that are bytes, not UTF-16, exist on POSIX systems only";
#endif
    Start();
    // The bytes EF BF BD are U+FFFD, standing for a byte that is not UTF-8. U+1F600 is the UTF-16
    // pair D83D DE00, and its units become ED A0 BD and ED B8 80.
    const struct {
        const char* name;
        std::string line;  // the path as the log shows it
    } cases[] = {
        // Not UTF-8: two names that show alike, each scanned.
        {"bad\xff.exe", kPublic + "\\bad\xEF\xBF\xBD.exe"},
        {"bad\xfe.exe", kPublic + "\\bad\xEF\xBF\xBD.exe"},
        // A "\" inside one native name.
        {"back\\slash.exe", kPublic + "\\back\\slash.exe"},
        // Outside the basic plane: each UTF-16 unit is encoded on its own.
        {"\xF0\x9F\x98\x80.exe", kPublic + "\\\xED\xA0\xBD\xED\xB8\x80.exe"},
    };
    for (const auto& c : cases) std::ofstream(public_ / c.name, std::ios::binary) << kEicar;
    // The first two cases expect the same line, so one report satisfies both waits. That is why
    // the count is awaited separately below.
    for (const auto& c : cases) EXPECT_TRUE(WaitForThreat(c.line)) << c.line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ends once four threats are counted or five seconds have passed; a shortfall then shows in
    // the checks that follow.
    while (engine_.GetSystemHealth().threatsDetected < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 4u);
    // Four lines for three different texts: the two names that look alike each have their own.
    EXPECT_EQ(ThreatLines().size(), 4u);
    // A detection is a warning.
    EXPECT_NE(root_.ReadLog().find("] [WARN ] Realtime threat detected: " + kPublic + "\\back\\slash.exe\n"),
              std::string::npos);
}

// The path noted for the write no longer exists when its scan is due, so the file has to be picked
// up through the renamed folder.
TEST_F(EngineRealtimeScanTest, AFolderRenamedRightAfterAWriteIntoItHidesNothing) {
    Start();
    fs::create_directories(public_ / "drop" / "inner");
    std::ofstream(public_ / "drop" / "inner" / "evil.exe", std::ios::binary) << kEicar;
    std::this_thread::sleep_for(milliseconds(150));  // noted, not yet quiet
    fs::rename(public_ / "drop", public_ / "moved");
    ASSERT_TRUE(WaitForThreat(kPublic + "\\moved\\inner\\evil.exe"));
    // The file is reported under its new place alone, not a second time under the old one.
    EXPECT_EQ(ThreatLines().size(), 1u);
}

TEST_F(EngineRealtimeScanTest, ABurstOfChangesIsFollowedAndStopEndsTheScanning) {
    Start();
    // Thousands of clean files of a scanned type create a flood of events. The infected file comes
    // at the end, where a queue that drops its overflow would lose it.
    for (int i = 0; i < 3000; ++i) std::ofstream(public_ / ("clean" + std::to_string(i) + ".dll")) << "MZ clean";
    std::ofstream(public_ / "hidden-in-burst.exe", std::ios::binary) << kEicar;
    // Twice the usual limit, since the clean files before it have to be worked through as well.
    ASSERT_TRUE(WaitForThreat(kPublic + "\\hidden-in-burst.exe", milliseconds(10000)));

    ASSERT_TRUE(engine_.StopRealtimeProtection());
    std::ofstream(public_ / "after-stop.exe", std::ios::binary) << kEicar;
    // Proving an absence takes the full wait, so 1.5 seconds are used instead of the default five.
    EXPECT_FALSE(WaitForThreat(kPublic + "\\after-stop.exe", milliseconds(1500)));
    EXPECT_EQ(ThreatLines().size(), 1u);
}

}  // namespace
}  // namespace Halvo::Core
