/*
 * Calls the engine's C exports as a host would and checks what they write into the caller's
 * records before a start, while the engine runs and after a shutdown. The engine is one per
 * process, so the fixture shuts it down after each test and the next begins without one. Records
 * are filled with a byte pattern first, so a field that an export leaves alone is seen. The layout
 * test needs no engine: it compares this C++ view of the records with the one compiled as C.
 */
#include "halvo/halvo_engine.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/signature_db.h"

// Defined in header_c_check.c; C linkage is needed for the names to match at link time.
extern "C" size_t HalvoHeaderCheck_ScanResultSize(void);
extern "C" size_t HalvoHeaderCheck_HealthSize(void);
extern "C" size_t HalvoHeaderCheck_FilePathOffset(void);

namespace {

class ExportsTest : public ::testing::Test {
protected:
    // As a member it outlives TearDown, so the engine shuts down while its machine folder still
    // exists.
    Halvo::Testing::MachineRoot root_;
    void TearDown() override { HalvoEngine_Shutdown(); }

    // No byte of the pattern is zero, so a later check for 0, false or an empty text passes only
    // if the export wrote that field.
    static ScanResultC Filled() {
        ScanResultC r;
        std::memset(&r, 0xAB, sizeof r);
        return r;
    }
};

TEST(ExportsLayout, CAndCxxAgree) {
    EXPECT_EQ(HalvoHeaderCheck_ScanResultSize(), sizeof(ScanResultC));
    EXPECT_EQ(HalvoHeaderCheck_HealthSize(), sizeof(SystemHealthC));
    // Equal sizes could hide fields that are placed differently; the offset of a later field would
    // show that.
    EXPECT_EQ(HalvoHeaderCheck_FilePathOffset(), offsetof(ScanResultC, filePath));
}

TEST_F(ExportsTest, ScansBeforeInitializeAreEmpty) {
    ScanResultC r = Filled();
    HalvoEngine_ScanFile(u"C:\\x.exe", &r, nullptr);
    EXPECT_EQ(r.success, false);
    EXPECT_EQ(r.filesScanned, 0u);
    EXPECT_EQ(r.threatsFound, 0u);
    EXPECT_EQ(r.duration, 0);
    EXPECT_EQ(r.infected, false);
    EXPECT_EQ(r.virusName[0], '\0');
    EXPECT_EQ(r.filePath[0], u'\0');

    r = Filled();
    HalvoEngine_QuickScan(&r, nullptr);
    EXPECT_EQ(r.success, false);
    EXPECT_EQ(r.filesScanned, 0u);
    EXPECT_EQ(r.infected, false);
    // Quick and full scans write only the first unit of each text.
    EXPECT_EQ(static_cast<unsigned char>(r.virusName[1]), 0xABu);

    EXPECT_FALSE(HalvoEngine_StartRealtimeProtection());
    EXPECT_FALSE(HalvoEngine_StopRealtimeProtection());
    EXPECT_FALSE(HalvoEngine_UpdateDatabase());
    // Calls without an engine leave no trace on disk, not even a log.
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

TEST_F(ExportsTest, NullArgumentsAreHandled) {
    // The calls with a null result have nothing to check afterwards: returning at all is the test.
    HalvoEngine_ScanFile(u"x", nullptr, nullptr);
    HalvoEngine_ScanDirectory(nullptr, nullptr, nullptr);
    HalvoEngine_QuickScan(nullptr, nullptr);
    HalvoEngine_FullScan(nullptr, nullptr);
    HalvoEngine_GetSystemHealth(nullptr);
    ScanResultC r = Filled();
    // A null path with a valid result is a failed scan, and the record has to say so.
    HalvoEngine_ScanFile(nullptr, &r, nullptr);
    EXPECT_EQ(r.success, false);
}

TEST_F(ExportsTest, HealthBeforeAndAfterTheEngineRuns) {
    SystemHealthC h;
    std::memset(&h, 0xAB, sizeof h);
    HalvoEngine_GetSystemHealth(&h);
    EXPECT_EQ(h.score, 0);
    EXPECT_EQ(h.realtimeActive, false);
    EXPECT_EQ(std::u16string(h.dbVersion), u"0.0.0");
    EXPECT_EQ(h.threatsDetected, 0u);
    EXPECT_EQ(h.quarantinedItems, 0u);
    EXPECT_EQ(h.reserved1, 0u);
    EXPECT_EQ(h.reserved2, 0u);

    ASSERT_TRUE(HalvoEngine_Initialize());
    HalvoEngine_GetSystemHealth(&h);
    EXPECT_EQ(h.score, 70);

    HalvoEngine_Shutdown();
    HalvoEngine_GetSystemHealth(&h);
    EXPECT_EQ(h.score, 0);
    EXPECT_EQ(std::u16string(h.dbVersion), u"0.0.0");
}

TEST_F(ExportsTest, InitializeTwiceLogsOneBanner) {
    ASSERT_TRUE(HalvoEngine_Initialize());
    // The second call succeeds without starting anything again, hence the single banner.
    ASSERT_TRUE(HalvoEngine_Initialize());
    const auto lines = root_.LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Starting ==="), 1);
}

TEST_F(ExportsTest, InitializeShutdownInitializeLeavesTwoBannersAndOneShutdown) {
    ASSERT_TRUE(HalvoEngine_Initialize());
    HalvoEngine_Shutdown();
    ASSERT_TRUE(HalvoEngine_Initialize());
    const auto lines = root_.LogMessages();
    // Both banners are in one log, so a restart appends to the file and does not empty it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Starting ==="), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Shutting Down ==="), 1);
}

TEST_F(ExportsTest, AFailedStartTellsWhyAndASuccessfulOneClearsIt) {
    char reason[512];
    // Filled so that the empty text below proves a terminator was written even when there is no
    // error to tell.
    std::memset(reason, 'x', sizeof reason);
    EXPECT_EQ(HalvoEngine_GetStartError(reason, sizeof reason), 0);  // never started
    EXPECT_STREQ(reason, "");

    // A folder where the log belongs: the engine cannot start, and says so.
    std::filesystem::create_directories(root_.LogFile());
    ASSERT_FALSE(HalvoEngine_Initialize());
    ASSERT_EQ(HalvoEngine_GetStartError(reason, sizeof reason), 1);
    EXPECT_EQ(std::string(reason), "its log " + root_.LogFile().string() +
                                       " is not a regular file (a link, a FIFO or a folder is never used as the log)");
    // Cut to the buffer, always terminated.
    char small[8];
    // Eight bytes hold seven characters and the terminator, so the text "its log ..." is cut just
    // before its first space after "log".
    EXPECT_EQ(HalvoEngine_GetStartError(small, sizeof small), 1);
    EXPECT_STREQ(small, "its log");
    // Without a buffer the return value still tells that a reason exists.
    EXPECT_EQ(HalvoEngine_GetStartError(nullptr, 0), 1);

    // The folder is empty, so remove can take it away and leave the name free for a real log.
    std::filesystem::remove(root_.LogFile());
    ASSERT_TRUE(HalvoEngine_Initialize());
    EXPECT_EQ(HalvoEngine_GetStartError(reason, sizeof reason), 0);
    EXPECT_STREQ(reason, "");
}

// Progress callbacks through the exports, on clean files.
class ExportsCallbackTest : public ExportsTest {
protected:
    void SetUp() override { progress_.clear(); }
    // The progress callback gets no context pointer, so it can only record into static storage,
    // which SetUp has to clear for each test.
    static void Record(int32_t percent) { progress_.push_back(percent); }
    static std::vector<int32_t> progress_;
};

std::vector<int32_t> ExportsCallbackTest::progress_;

TEST_F(ExportsCallbackTest, ACallbackIsInstalledOnlyWithAResultAndAnEngine) {
    // A folder of its own: on Windows the system drive is the machine's.
    for (const char16_t* name : {u"C:\\CallbackTest\\a.exe", u"C:\\CallbackTest\\b.exe"})
        root_.WriteFile(name, "clean");
    // A signature to scan with: without any, scans are refused before they
    // start, and no progress is reported.
    Halvo::Testing::InstallDatabase(root_, {{"Test.Sig", "not in the files"}});
    ScanResultC r = Filled();
    // Before the engine starts the callback has nowhere to go.
    HalvoEngine_ScanFile(u"C:\\CallbackTest\\a.exe", &r, &Record);
    ASSERT_TRUE(HalvoEngine_Initialize());
    HalvoEngine_ScanDirectory(u"C:\\CallbackTest", &r, nullptr);
    EXPECT_TRUE(progress_.empty());

    // Without a result nothing happens, not even the installation.
    HalvoEngine_ScanFile(u"C:\\CallbackTest\\a.exe", nullptr, &Record);
    // A null callback leaves an installed one in place, so this scan would reach Record if the
    // call above had installed it.
    HalvoEngine_ScanDirectory(u"C:\\CallbackTest", &r, nullptr);
    EXPECT_TRUE(progress_.empty());

    // A file scan installs it without calling it; it stays for later scans.
    HalvoEngine_ScanFile(u"C:\\CallbackTest\\a.exe", &r, &Record);
    EXPECT_TRUE(progress_.empty());
    HalvoEngine_ScanDirectory(u"C:\\CallbackTest", &r, nullptr);
    // Two files give 1 * 100 / 2 = 50 and 2 * 100 / 2 = 100.
    EXPECT_EQ(progress_, (std::vector<int32_t>{50, 100}));

    // A new start builds a scanner without one.
    HalvoEngine_Shutdown();
    ASSERT_TRUE(HalvoEngine_Initialize());
    progress_.clear();
    HalvoEngine_ScanDirectory(u"C:\\CallbackTest", &r, nullptr);
    EXPECT_TRUE(progress_.empty());
}

}  // namespace
