// The engine's stored files made unreadable for the user it runs as (on
// Windows: held by another program that shares them with no one): start-up
// goes on as the engine reports it, and nothing stored is overwritten or lost.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <deque>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "reporting/report_manager.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo {
namespace {

namespace fs = std::filesystem;

bool Logged(const Testing::MachineRoot& root, const std::string& message) {
    const auto lines = root.LogMessages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

#if defined(_WIN32)
// A file held open by another program that shares it with no one: it can be
// neither read, written, renamed nor removed while held.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~HeldFile() { Release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void Release() {
        if (Held()) ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

TEST(HeldStateTest, AConfigurationHeldByAnotherProgramGivesTheDefaultsAndStaysAsItWas) {
    Testing::MachineRoot root;
    const std::string text = R"({"quarantine":{"path":"C:\\Elsewhere"}})";
    const fs::path config = root.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", text);
    HeldFile held(config);
    ASSERT_TRUE(held.Held());
    {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        engine.Shutdown();
    }
    EXPECT_TRUE(Logged(root, "Failed to load configuration, using defaults"));
    EXPECT_TRUE(fs::is_directory(root.Native(u"C:\\ProgramData\\Halvo\\Quarantine")));
    held.Release();
    EXPECT_EQ(Testing::ReadFileBytes(config), text);
}

TEST(HeldStateTest, AHistoryHeldByAnotherProgramIsNeitherReadNorReplaced) {
    Testing::MachineRoot root;
    std::deque<Reporting::ReportEntry> old(3);
    for (auto& e : old) {
        e.timestamp = 1700000000;
        e.type = "DatabaseUpdate";
        e.message = "Virus database updated";
        e.severity = "Info";
    }
    const std::string oldBytes = Reporting::ReportManager::Serialize(old);
    const fs::path history = root.WriteFile(u"C:\\ProgramData\\Halvo\\Reports\\history.dat", oldBytes);
    HeldFile held(history);
    ASSERT_TRUE(held.Held());
    {
        Core::Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        EXPECT_TRUE(engine.ReportHistory().empty());
        EXPECT_TRUE(engine.OptimizeSystem().success);
        engine.Shutdown();
    }
    // The held file cannot be moved aside, so nothing is saved over it; the
    // log says so.
    bool warned = false;
    for (const auto& line : root.LogLines())
        warned = warned || (line.tag == "WARN " && line.message.starts_with("Failed to save report history ") &&
                            line.message.ends_with(": the file that could not be read cannot be moved aside, "
                                                   "so it is left as it is"));
    EXPECT_TRUE(warned) << root.ReadLog();
    held.Release();
    EXPECT_EQ(Testing::ReadFileBytes(history), oldBytes);
    EXPECT_FALSE(fs::exists(history.string() + ".unreadable"));

    // Once it is let go, the next start reads it.
    Core::Engine engine;
    ASSERT_TRUE(engine.Initialize(u""));
    EXPECT_EQ(engine.ReportHistory().size(), 3u);
}
#else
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

    bool Logged(const std::string& message) const { return Halvo::Logged(root_, message); }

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

#endif

}  // namespace
}  // namespace Halvo
