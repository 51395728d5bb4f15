/*
 * Checks how FileScanner judges single files: the severity drawn from a threat's name, the result
 * fields for infected, clean, missing and unreadable input, the read cap and scans from several
 * threads at once. The fixture's Scanner() writes the wanted signatures to a database file below
 * root_, loads it into database_ and returns a scanner sharing it, so signatures must be chosen
 * before files are scanned. Failures come in two forms, a result without success or, when a file's
 * status cannot be read, an exception.
 */
#include "detection/file_scanner.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detection/testing.h"
#include "support/host.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Detection {
namespace {

class FileScannerTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();

    std::unique_ptr<FileScanner> Scanner(const Testing::Signatures& signatures) {
        root_.WriteFile(At(u"C:\\db\\virus.db"), Testing::MakeDatabase(signatures));
        // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(database_->Load(At(u"C:\\db\\virus.db")));
        return std::make_unique<FileScanner>(database_);
    }
    // The path of this test's own for a drive path.
    std::u16string At(std::u16string_view path) const { return root_.Own(path); }

    // A sparse file of `size` zero bytes with `tail` written at its end.
    std::filesystem::path BigFile(const char* name, std::uint64_t size, const std::string& tail) {
        const auto path = root_.Path() / name;
        { std::ofstream create(path, std::ios::binary); }
        // The file must exist before it can be resized, hence the stream that is opened and closed
        // first. Growing it this way avoids writing out some 100 MiB.
        std::filesystem::resize_file(path, size);
        // Opening for both reading and writing keeps the content; writing alone would cut the file
        // back to nothing.
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        // The tail must not be longer than size, since the unsigned subtraction would wrap round.
        out.seekp(static_cast<std::streamoff>(size - tail.size()));
        out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        return path;
    }
};

TEST(ClassifyThreat, FirstListedWordDecides) {
    // A name may hold several known words, and the order of the word list decides, not their place
    // in the name: Trojan.Ransomware.X rates 4 and Adware.Trojan 3. Case is ignored (W32.WORM is
    // 3), and a name with no known word, such as EICAR-Test-File, rates 2.
    struct Case {
        const char* name;
        int severity;
    } cases[] = {
        {"Trojan.Ransomware.X", 4}, {"CryptoLocker.B", 4}, {"Adware.Trojan", 3}, {"PUP.Toolbar", 1},
        {"", 2},                    {"Generic.Malware", 2}, {"Potentially.Unwanted", 1},
        {"Spyware.Virus", 3},       {"W32.WORM", 3},        {"BackDoor.x", 3}, {"EICAR-Test-File", 2},
        {"Spyware.Thing", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(FileScanner::ClassifyThreat(c.name), c.severity) << c.name;
}

TEST_F(FileScannerTest, InfectedFileGetsNameSeverityAndMethod) {
    // Two records match at the same place, and "MZ" is complete one byte sooner. The earlier
    // record still has to win, so Trojan.Generic is reported and not Worm.Later.
    auto scanner = Scanner({{"Clean.Never", "zzzzzz"}, {"Trojan.Generic", "MZ\x90"}, {"Worm.Later", "MZ"}});
    root_.WriteFile(At(u"C:\\Users\\a.bin"), "header MZ\x90 body MZ");
    const ScanResult r = scanner->ScanFile(At(u"C:\\Users\\a.bin"));
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.virusName, "Trojan.Generic");
    EXPECT_EQ(r.severity, 3);
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
    EXPECT_EQ(r.filePath, At(u"C:\\Users\\a.bin"));
    EXPECT_EQ(r.detectionMethods, std::vector<std::string>{"Signature"});
    ASSERT_EQ(r.threats.size(), 1u);
    EXPECT_EQ(r.threats[0].filePath, At(u"C:\\Users\\a.bin"));
    EXPECT_EQ(r.threats[0].virusName, "Trojan.Generic");
    EXPECT_EQ(r.threats[0].severity, 3);
}

TEST_F(FileScannerTest, CleanMissingEmptyAndFolder) {
    // The pattern is longer than the clean file, so matching must cope with content shorter than a
    // signature.
    auto scanner = Scanner({{"Long.Pattern", "longer than the file"}});
    root_.WriteFile(At(u"C:\\clean.exe"), "short");
    root_.WriteFile(At(u"C:\\empty.exe"), "");
    root_.MakeFolder(At(u"C:\\folder.exe"));

    ScanResult r = scanner->ScanFile(At(u"C:\\clean.exe"));
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.infected);
    EXPECT_EQ(r.severity, 0);
    EXPECT_EQ(r.threatsFound, 0u);

    r = scanner->ScanFile(At(u"C:\\missing.exe"));
    EXPECT_FALSE(r.success);
    // A missing file still counts as one scanned, but has no path and no duration. The empty file
    // and the folder below do get their path, which is how a caller can tell the two failures
    // apart.
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_TRUE(r.filePath.empty());
    EXPECT_EQ(r.duration, 0);

    for (const std::u16string& path : {At(u"C:\\empty.exe"), At(u"C:\\folder.exe")}) {
        r = scanner->ScanFile(path);
        EXPECT_FALSE(r.success);
        EXPECT_FALSE(r.infected);
        EXPECT_EQ(r.filePath, path);
    }
    // A path with no place on this machine is missing.
    EXPECT_FALSE(scanner->ScanFile(u"\\\\server\\share\\x.exe").success);
}

TEST_F(FileScannerTest, NoDatabaseRecordsMeansClean) {
    // This database was never loaded. It and the null one below both give a successful scan
    // without a finding, so success alone does not show that signatures were present.
    FileScanner scanner(std::make_shared<VirusDatabase>());
    root_.WriteFile(At(u"C:\\x.exe"), "anything");
    const ScanResult r = scanner.ScanFile(At(u"C:\\x.exe"));
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.infected);
    FileScanner without(nullptr);
    EXPECT_TRUE(without.ScanFile(At(u"C:\\x.exe")).success);
}

TEST_F(FileScannerTest, OnlyTheFirst100MiBAreExamined) {
    auto scanner = Scanner({{"Tail.Marker", "TAIL-MARKER"}});
    const std::uint64_t cap = FileScanner::kMaxReadBytes;
    // Here the marker's last byte is the last one read, at offset cap - 1. In over.bin everything
    // sits one byte further on, so ten of the eleven marker bytes are read and no match may be
    // reported.
    const auto exact = BigFile("exact.bin", cap, "TAIL-MARKER");
    const auto over = BigFile("over.bin", cap + 1, "TAIL-MARKER");
    ScanResult r = scanner->ScanFile(exact.u16string());
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    r = scanner->ScanFile(over.u16string());
    EXPECT_TRUE(r.success);
    EXPECT_FALSE(r.infected);  // its last byte lies beyond the cap
    EXPECT_EQ(FileScanner::ReadFileContent(over).size(), cap);
}

TEST_F(FileScannerTest, PatternsAcrossReadPiecesAreFound) {
    // Files are read in pieces; a pattern may straddle any boundary.
    const std::string pattern = "straddling-pattern";
    auto scanner = Scanner({{"Straddle", pattern}});
    for (std::size_t boundary : {std::size_t{64} << 10, std::size_t{256} << 10, std::size_t{1} << 20}) {
        // How many pattern bytes lie before the boundary: 1, 9 and 17 of 18. The outer two leave a
        // single byte on one side, where an overlap that is one too short would show.
        for (std::size_t back : {std::size_t{1}, pattern.size() / 2, pattern.size() - 1}) {
            // The extra 4096 bytes leave room for the rest of the pattern behind the boundary.
            std::string content(boundary + 4096, 'x');
            content.replace(boundary - back, pattern.size(), pattern);
            const auto path = root_.WriteFile(At(u"C:\\straddle.bin"), content);
            const ScanResult r = scanner->ScanFile(At(u"C:\\straddle.bin"));
            EXPECT_TRUE(r.infected) << boundary << " " << back;
            EXPECT_EQ(FileScanner::ReadFileContent(path), content);
        }
    }
}

TEST_F(FileScannerTest, MatcherFailureRescansTheWholeFileWithTheFallback) {
    auto scanner = Scanner({{"First", "first-one"}, {"Second", "second-one"}});
    root_.WriteFile(At(u"C:\\x.exe"), std::string(300000, 'x') + "second-one first-one");
    // The fault is set for the matcher type and not for this scanner, so it has to be cleared
    // right after the scan, before other tests run.
    TestHooks::SetScanFault<PatternMatcher>(true);
    const ScanResult r = scanner->ScanFile(At(u"C:\\x.exe"));
    TestHooks::SetScanFault<PatternMatcher>(false);
    EXPECT_TRUE(r.success);
    // second-one stands earlier in the file, yet the first record is reported: the fallback keeps
    // the record order too.
    EXPECT_EQ(r.virusName, "First");
}

#if defined(_WIN32)
// On Windows a file is unreadable while another program holds it and shares
// nothing.
TEST_F(FileScannerTest, FileHeldWithoutSharingIsUnreadable) {
    auto scanner = Scanner({{"X", "x"}});
    const auto locked = root_.WriteFile(At(u"C:\\locked.exe"), "xxx");
    Testing::ExclusiveHold hold(locked);
    ASSERT_TRUE(hold.Held());
    const ScanResult r = scanner->ScanFile(At(u"C:\\locked.exe"));
    EXPECT_FALSE(r.success);
    // The path is filled in because the file exists, unlike for a missing one.
    EXPECT_EQ(r.filePath, At(u"C:\\locked.exe"));
}
#else
TEST_F(FileScannerTest, FifoIsUnreadableAndDoesNotBlock) {
    auto scanner = Scanner({{"X", "x"}});
    const auto fifo = root_.Path() / "pipe.exe";
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the scan.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    const ScanResult r = scanner->ScanFile(fifo.u16string());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.filePath, fifo.u16string());
    EXPECT_TRUE(FileScanner::ReadFileContent(fifo).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FileScannerTest, UnreadableFileAndUnreachableStatus) {
    auto scanner = Scanner({{"X", "x"}});
    const auto locked = root_.WriteFile(u"C:\\locked.exe", "xxx");
    ::chmod(locked.c_str(), 0000);
    root_.WriteFile(u"C:\\closed\\inside.exe", "xxx");
    ::chmod(root_.Native(u"C:\\closed").c_str(), 0000);

    // A privileged user could read both files in spite of their permission bits.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        const ScanResult r = scanner->ScanFile(u"C:\\locked.exe");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.filePath, u"C:\\locked.exe");
        // The status of a file in a folder that may not be searched cannot be
        // read: the "exists" error leaves the scan.
        try {
            scanner->ScanFile(u"C:\\closed\\inside.exe");
            ADD_FAILURE() << "no error raised";
        } catch (const std::filesystem::filesystem_error& e) {
            // The message has to name the failed check, which tells this error from another one
            // with the same code.
            EXPECT_NE(std::string(e.what()).find("exists"), std::string::npos) << e.what();
            EXPECT_EQ(e.code(), std::errc::permission_denied);
        }
    }));
}
#endif

// The three files have their match at the end, at the start and nowhere, so matching state shared
// between threads would show up as a wrong or missing name.
TEST_F(FileScannerTest, ConcurrentFileScans) {
    auto scanner = Scanner({{"Trojan.A", "needle-a"}, {"Worm.B", "needle-b"}});
    const std::u16string a = At(u"C:\\a.exe"), b = At(u"C:\\b.exe"), c = At(u"C:\\c.exe");
    root_.WriteFile(a, std::string(100000, '.') + "needle-a");
    root_.WriteFile(b, "needle-b" + std::string(100000, '.'));
    root_.WriteFile(c, std::string(100000, '.'));
    // Atomic because six threads add to it; each comparison adds 0 or 1, over 6 * 100 * 3 = 1800
    // scans.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                wrong += scanner->ScanFile(a).virusName != "Trojan.A";
                wrong += scanner->ScanFile(b).virusName != "Worm.B";
                wrong += scanner->ScanFile(c).infected;
            }
        });
    // The threads use locals of this test by reference, so they must have ended before wrong is
    // read and the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace Halvo::Detection
