// The engine's stored files made unreadable for the user it runs as: start-up
// goes on as the engine reports it, and nothing stored is overwritten or lost.
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "reporting/report_manager.h"
#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo {
namespace {

namespace fs = std::filesystem;

class UnreadableStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files another user cannot read";
    }

    // Writes `content` at `windowsPath`, hands the machine root to the
    // unprivileged user, then takes that one file back for root alone.
    fs::path RootOnlyFile(std::u16string_view windowsPath, const std::string& content) {
        const fs::path p = root_.WriteFile(windowsPath, content);
        Testing::GiveToUnprivileged(root_.Path());
        EXPECT_EQ(::chown(p.c_str(), 0, 0), 0);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p;
    }

    bool Logged(const std::string& message) const {
        const auto lines = root_.LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    Testing::MachineRoot root_;
};

TEST_F(UnreadableStateTest, AConfigurationThatCannotBeReadGivesTheDefaultsAndStaysAsItWas) {
    const std::string text = R"({"quarantine":{"path":"C:\\Elsewhere"}})";
    const fs::path config = RootOnlyFile(u"C:\\ProgramData\\Halvo\\config.json", text);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        engine.Shutdown();
        EXPECT_TRUE(Logged("Failed to load configuration, using defaults"));
        EXPECT_TRUE(fs::is_directory(root_.Native(u"C:\\ProgramData\\Halvo\\Quarantine")));
    }));
    EXPECT_EQ(Testing::ReadFileBytes(config), text);
}

TEST_F(UnreadableStateTest, AHistoryThatCannotBeReadIsKeptBesideTheNewOne) {
    std::deque<Reporting::ReportEntry> old(3);
    for (auto& e : old) {
        e.timestamp = 1700000000;
        e.type = "DatabaseUpdate";
        e.message = "Virus database updated";
        e.severity = "Info";
    }
    const std::string oldBytes = Reporting::ReportManager::Serialize(old);
    const fs::path history = RootOnlyFile(u"C:\\ProgramData\\Halvo\\Reports\\history.dat", oldBytes);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_TRUE(engine.OptimizeSystem().success);
        EXPECT_EQ(engine.ReportHistory().size(), 1u);
        // Destroying the engine saves the history.
    }));
    // The history that could not be read is still there, byte for byte,
    // and the new entry was saved beside it.
    EXPECT_EQ(Testing::ReadFileBytes(history.string() + ".unreadable"), oldBytes);
    const auto saved = Reporting::ReportManager::Parse(Testing::ReadFileBytes(history));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].type, "SystemOptimization");

    // A later start reads the new file; the kept one is left alone.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_EQ(engine.ReportHistory().size(), 1u);
    }));
    EXPECT_EQ(Testing::ReadFileBytes(history.string() + ".unreadable"), oldBytes);
    EXPECT_EQ(Reporting::ReportManager::Parse(Testing::ReadFileBytes(history)).size(), 1u);
}

TEST_F(UnreadableStateTest, AHistoryThatCannotBeSavedIsLoggedAsAWarning) {
    const fs::path reports = root_.MakeFolder(u"C:\\ProgramData\\Halvo\\Reports");
    Testing::GiveToUnprivileged(root_.Path());
    ASSERT_EQ(::chown(reports.c_str(), 0, 0), 0);
    fs::permissions(reports, fs::perms(0555));
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_TRUE(engine.OptimizeSystem().success);
        engine.Shutdown();
        bool warned = false;
        for (const auto& line : root_.LogLines())
            warned = warned || (line.tag == "WARN " &&
                                line.message.starts_with("Failed to save report history "
                                                         "C:\\ProgramData\\Halvo\\Reports\\history.dat: "));
        EXPECT_TRUE(warned) << root_.ReadLog();
    }));
}

}  // namespace
}  // namespace Halvo
