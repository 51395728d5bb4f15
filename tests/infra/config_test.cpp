/*
 * Checks how a JSON file becomes the document that Config holds and the quarantine settings read
 * from it. Most tests go through LoadFile, which writes the text below a temporary machine root,
 * resets the document to the defaults, loads the file and returns the settings. Two steps can go
 * wrong separately: Load fails on a missing file or bad syntax, while a value of the wrong type
 * loads well and shows only when the settings are read.
 */
#include "infra/config.h"

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "support/machine_root.h"

namespace Halvo::Infra {
namespace {

// "C:\ProgramData\Halvo\Quarantine", below this test's common application data.
std::u16string DefaultQuarantine() { return Platform::CommonAppData() + u"\\Halvo\\Quarantine"; }

class ConfigTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    // Initialised after root_, so that the machine root is in place when the common application
    // data folder is asked for.
    std::u16string path_ = Platform::CommonAppData() + u"\\Halvo\\config.json";
    Config config_;

    // Goes back to the defaults before each load, so a test that calls this repeatedly never sees
    // what the last text left behind.
    QuarantineSettings LoadFile(std::string_view text, bool expectLoaded = true) {
        root_.WriteFile(path_, text);
        config_.LoadDefaults();
        EXPECT_EQ(config_.Load(path_), expectLoaded) << text;
        return config_.GetQuarantineSettings();
    }
};

TEST_F(ConfigTest, DefaultsHoldTheFiveSections) {
    config_.LoadDefaults();
    const auto doc = config_.Document();
    // The sections are looked up with at(), which throws on a missing key; operator[] on a const
    // document, as used below, needs the key to exist.
    for (const char* section : {"scan", "realtime", "update", "quarantine", "logging"})
        EXPECT_TRUE(doc.at(section).is_object()) << section;
    EXPECT_EQ(doc["scan"]["scanThreads"], 4);
    EXPECT_EQ(doc["logging"]["level"], "info");
    EXPECT_TRUE(doc["update"]["updateServer"].get<std::string>().starts_with("https://"));
    const auto q = config_.GetQuarantineSettings();
    EXPECT_EQ(q.quarantinePath, DefaultQuarantine());
    EXPECT_EQ(q.maxQuarantineSize, 1024);
    EXPECT_EQ(q.autoDeleteDays, 30);
}

TEST_F(ConfigTest, MissingFileFailsAndKeepsTheDocument) {
    config_.LoadDefaults();
    EXPECT_FALSE(config_.Load(path_));
    EXPECT_EQ(config_.Document(), Config::Defaults());
}

TEST_F(ConfigTest, FileReplacesTheDefaultsWithoutMerging) {
    const auto q = LoadFile(R"({"quarantine":{"quarantinePath":"D:\\Q"}})");
    EXPECT_EQ(q.quarantinePath, u"D:\\Q");
    // The file names no size or days, so these come from the fallbacks used when settings are
    // read, not from the replaced document.
    EXPECT_EQ(q.maxQuarantineSize, 1024);
    EXPECT_EQ(q.autoDeleteDays, 30);
    EXPECT_FALSE(config_.Document().contains("scan"));
}

TEST_F(ConfigTest, OnlyTheFirstValueIsRead) {
    // Reading ends with the brace that closes the first object, so the unbalanced text after it is
    // no error.
    const auto q = LoadFile(R"({"quarantine":{"autoDeleteDays":7}} trailing {garbage)");
    EXPECT_EQ(q.autoDeleteDays, 7);
}

TEST_F(ConfigTest, SyntaxErrorsAndEmptyFilesFail) {
    LoadFile(R"({"quarantine": )", false);
    LoadFile("", false);
    LoadFile("// comment\n{}", false);
}

TEST_F(ConfigTest, ObjectWithoutQuarantineGivesTheDefaults) {
    const auto q = LoadFile(R"({"scan":{}})");
    EXPECT_EQ(q.quarantinePath, DefaultQuarantine());
    EXPECT_EQ(q.maxQuarantineSize, 1024);
    EXPECT_EQ(q.autoDeleteDays, 30);
}

// Values are read in the order path, size, days. An absent key gives its default, but a wrong type
// leaves that value and those after it empty or zero: with "big" as the size, D:\Q is kept and the
// 3 days become 0. Fractions are cut towards zero, 2.9 to 2 and -7.5 to -7. A number outside the
// range of int counts as bad, so -3e9 also turns the 4 days into 0.
TEST_F(ConfigTest, ReadingStopsAtTheFirstBadValue) {
    struct Case {
        const char* text;
        std::u16string path;
        int size;
        int days;
    } cases[] = {
        {"[1,2,3]", u"", 0, 0},
        {R"({"quarantine":"C:\\Q"})", u"", 0, 0},
        {R"({"quarantine":{"quarantinePath":5}})", u"", 0, 0},
        {R"({"quarantine":{"quarantinePath":"D:\\Q","maxQuarantineSize":"big","autoDeleteDays":3}})", u"D:\\Q", 0, 0},
        {R"({"quarantine":{"maxQuarantineSize":5,"autoDeleteDays":true}})", DefaultQuarantine(), 5, 0},
        {R"({"quarantine":{"maxQuarantineSize":2.9,"autoDeleteDays":4}})", DefaultQuarantine(), 2, 4},
        {R"({"quarantine":{"maxQuarantineSize":-2147483648.5,"autoDeleteDays":-7.5}})", DefaultQuarantine(), -2147483648, -7},
        {R"({"quarantine":{"maxQuarantineSize":5,"autoDeleteDays":1e300}})", DefaultQuarantine(), 5, 0},
        {R"({"quarantine":{"maxQuarantineSize":-3e9,"autoDeleteDays":4}})", DefaultQuarantine(), 0, 0},
    };
    for (const auto& c : cases) {
        const auto q = LoadFile(c.text);
        EXPECT_EQ(q.quarantinePath, c.path) << c.text;
        EXPECT_EQ(q.maxQuarantineSize, c.size) << c.text;
        EXPECT_EQ(q.autoDeleteDays, c.days) << c.text;
    }
}

}  // namespace
}  // namespace Halvo::Infra
