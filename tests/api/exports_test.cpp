#include "halvo/halvo_engine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection/signature_file.h"
#include "support/machine_root.h"

extern "C" size_t HalvoHeaderCheck_ScanResultSize(void);
extern "C" size_t HalvoHeaderCheck_HealthSize(void);
extern "C" size_t HalvoHeaderCheck_FilePathOffset(void);

namespace {

class ExportsTest : public ::testing::Test {
protected:
    Halvo::Testing::MachineRoot root_;
    void TearDown() override { HalvoEngine_Shutdown(); }

    static ScanResultC Filled() {
        ScanResultC r;
        std::memset(&r, 0xAB, sizeof r);
        return r;
    }
};

TEST(ExportsLayout, CAndCxxAgree) {
    EXPECT_EQ(HalvoHeaderCheck_ScanResultSize(), sizeof(ScanResultC));
    EXPECT_EQ(HalvoHeaderCheck_HealthSize(), sizeof(SystemHealthC));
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
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

TEST_F(ExportsTest, NullArgumentsAreHandled) {
    HalvoEngine_ScanFile(u"x", nullptr, nullptr);
    HalvoEngine_ScanDirectory(nullptr, nullptr, nullptr);
    HalvoEngine_QuickScan(nullptr, nullptr);
    HalvoEngine_FullScan(nullptr, nullptr);
    HalvoEngine_GetSystemHealth(nullptr);
    ScanResultC r = Filled();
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
    ASSERT_TRUE(HalvoEngine_Initialize());
    const auto lines = root_.LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Starting ==="), 1);
}

TEST_F(ExportsTest, InitializeShutdownInitializeLeavesTwoBannersAndOneShutdown) {
    ASSERT_TRUE(HalvoEngine_Initialize());
    HalvoEngine_Shutdown();
    ASSERT_TRUE(HalvoEngine_Initialize());
    const auto lines = root_.LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Starting ==="), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== HALVO Engine Shutting Down ==="), 1);
}

// Scans through the exports on a machine with a signature database.
class ExportsScanTest : public ExportsTest {
protected:
    static constexpr std::string_view kSignature = "EXPORTS-TEST-SIGNATURE";

    void SetUp() override {
        progress_.clear();
        WriteDatabase("Test-Exports");
    }

    void WriteDatabase(const std::string& threatName) const {
        root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db",
                        Halvo::Detection::EncipherDatabase(Halvo::Detection::SerializeDatabasePlaintext(
                            10000, {{threatName, std::string(kSignature), {}}})));
    }

    static void Record(int32_t percent) { progress_.push_back(percent); }
    static std::vector<int32_t> progress_;
};

std::vector<int32_t> ExportsScanTest::progress_;

TEST_F(ExportsScanTest, LongPathAndThreatNameAreCutToTheirFields) {
    WriteDatabase(std::string(300, 'N'));
    // 1500 UTF-16 units: "C:\", six folders of 240 characters, a 51-unit name.
    std::u16string path = u"C:";
    for (int i = 0; i < 6; ++i) path += u"\\" + std::u16string(240, u'd');
    path += u"\\" + std::u16string(47, u'f') + u".exe";
    ASSERT_EQ(path.size(), 1500u);
    root_.WriteFile(path, std::string(kSignature));
    ASSERT_TRUE(HalvoEngine_Initialize());

    ScanResultC r = Filled();
    HalvoEngine_ScanFile(path.c_str(), &r, nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.filesScanned, 1u);
    EXPECT_EQ(r.threatsFound, 1u);
    EXPECT_EQ(std::string(r.virusName), std::string(255, 'N'));
    EXPECT_EQ(std::u16string(r.filePath), path.substr(0, 1023));
}

TEST_F(ExportsScanTest, FolderAndFullScansReportCountsWithoutTexts) {
    for (const char16_t* name : {u"C:\\Data\\a.exe", u"C:\\Data\\sub\\b.dll", u"C:\\Other\\c.com"})
        root_.WriteFile(name, "..." + std::string(kSignature));
    root_.WriteFile(u"C:\\Data\\clean.exe", "clean");
    ASSERT_TRUE(HalvoEngine_Initialize());

    ScanResultC r = Filled();
    HalvoEngine_ScanDirectory(u"C:\\Data", &r, nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.filesScanned, 3u);
    EXPECT_EQ(r.threatsFound, 2u);
    EXPECT_EQ(r.virusName[0], '\0');
    EXPECT_EQ(r.filePath[0], u'\0');

    r = Filled();
    HalvoEngine_FullScan(&r, nullptr);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.threatsFound, 3u);
    EXPECT_FALSE(r.infected);
    EXPECT_EQ(r.virusName[0], '\0');

    SystemHealthC h;
    HalvoEngine_GetSystemHealth(&h);
    EXPECT_EQ(h.threatsDetected, 5u);
    EXPECT_EQ(std::u16string(h.dbVersion), u"1.0.0");
}

TEST_F(ExportsScanTest, ProgressCountsTheFilesThatPassTheFilters) {
    const struct {
        std::vector<std::u16string> files;
        std::vector<int32_t> calls;
    } cases[] = {
        {{u"a.exe", u"b.dll", u"c"}, {33, 66, 100}},
        {{u"a.exe", u"notes.txt", u"b.dll", u"c.bat"}, {25, 50, 75}},
        {{}, {}},
    };
    ASSERT_TRUE(HalvoEngine_Initialize());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::u16string folder = u"C:\\Progress" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        root_.MakeFolder(folder);
        for (const auto& f : cases[i].files) root_.WriteFile(folder + u"\\" + f, "clean");
        progress_.clear();
        ScanResultC r = Filled();
        HalvoEngine_ScanDirectory(folder.c_str(), &r, &Record);
        EXPECT_EQ(progress_, cases[i].calls) << i;
    }
}

TEST_F(ExportsScanTest, ACallbackIsInstalledOnlyWithAResultAndAnEngine) {
    for (const char16_t* name : {u"C:\\P\\a.exe", u"C:\\P\\b.exe"}) root_.WriteFile(name, "clean");
    ScanResultC r = Filled();
    // Before the engine starts the callback has nowhere to go.
    HalvoEngine_ScanFile(u"C:\\P\\a.exe", &r, &Record);
    ASSERT_TRUE(HalvoEngine_Initialize());
    HalvoEngine_ScanDirectory(u"C:\\P", &r, nullptr);
    EXPECT_TRUE(progress_.empty());

    // Without a result nothing happens, not even the installation.
    HalvoEngine_ScanFile(u"C:\\P\\a.exe", nullptr, &Record);
    HalvoEngine_ScanDirectory(u"C:\\P", &r, nullptr);
    EXPECT_TRUE(progress_.empty());

    // A file scan installs it without calling it; it stays for later scans.
    HalvoEngine_ScanFile(u"C:\\P\\a.exe", &r, &Record);
    EXPECT_TRUE(progress_.empty());
    HalvoEngine_ScanDirectory(u"C:\\P", &r, nullptr);
    EXPECT_EQ(progress_, (std::vector<int32_t>{50, 100}));

    // A new start builds a scanner without one.
    HalvoEngine_Shutdown();
    ASSERT_TRUE(HalvoEngine_Initialize());
    progress_.clear();
    HalvoEngine_ScanDirectory(u"C:\\P", &r, nullptr);
    EXPECT_TRUE(progress_.empty());
}

}  // namespace
