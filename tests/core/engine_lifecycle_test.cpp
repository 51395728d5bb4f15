/*
 * Drives an engine through its start, restart, failed starts and use before any start, and judges
 * each mostly by the log it leaves, along with return values and the folders that exist
 * afterwards. Whatever a start should find, such as a config file or an obstacle in place of a
 * folder, is planted under the machine root before Initialize is called. The log is the shared
 * evidence: tests compare its exact lines, count one message, or index from its start or end, so a
 * new or reordered start-up line can break several of them.
 */
#include "core/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Core {
namespace {

using ::testing::ElementsAre;
using Line = Testing::LogLine;

// root_ is declared before engine_, so it is constructed first and destroyed last: the engine's
// destructor still runs with its machine root in place. Tests that leave the engine running rely
// on this, as there is no TearDown.
class EngineLifecycleTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    Engine engine_;

    // Counts whole messages equal to the given text, without their level tag. A part of a message
    // counts as 0, so an expected 0 proves something only if the text is spelled exactly as
    // logged.
    size_t CountLog(const std::string& message) const {
        const auto lines = root_.LogMessages();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
    }
};

TEST_F(EngineLifecycleTest, StartWritesTheBannerAndEveryStep) {
    // The match below is exact: one line more, fewer or out of order fails it.
    ASSERT_TRUE(engine_.Initialize(u""));
    // No config.json and no virus.db on a fresh machine.
    EXPECT_THAT(root_.LogLines(),
                ElementsAre(Line{"INFO ", "=== HALVO Engine Starting ==="}, Line{"INFO ", "Version: 1.0.0"},
                            Line{"WARN ", "Failed to load configuration, using defaults"},
                            Line{"INFO ", "Configuration loaded"},
                            Line{"WARN ", "Virus database not found, will be downloaded on first update"},
                            Line{"INFO ", "File scanner initialized"},
                            Line{"INFO ", "Heuristic analyzer initialized"},
                            Line{"INFO ", "Behavior analyzer initialized"},
                            Line{"INFO ", "Quarantine manager initialized"},
                            Line{"INFO ", "Realtime monitor initialized"},
                            Line{"INFO ", "System optimizer initialized"},
                            Line{"INFO ", "Report manager initialized"}, Line{"INFO ", "IPC server started"},
                            Line{"INFO ", "=== HALVO Engine Started Successfully ==="}));
    EXPECT_TRUE(std::filesystem::is_directory(root_.Native(u"C:\\ProgramData\\Halvo\\Quarantine")));
    EXPECT_EQ(engine_.DatabaseVersion(), "0.0.0");
    EXPECT_EQ(engine_.GetSystemHealth().dbVersion, "0.0.0");

    // Level tags are padded to five characters, which is why the expected lines say "INFO " and
    // "WARN " with a space. The whole line must match, so a message with a line break in it would
    // fail on its second half, which has no time or tag.
    const std::regex format(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(DEBUG|INFO |WARN |ERROR|CRIT |UNKN )\] .*)");
    std::istringstream in(root_.ReadLog());
    for (std::string line; std::getline(in, line);) EXPECT_TRUE(std::regex_match(line, format)) << line;
}

TEST_F(EngineLifecycleTest, SecondInitializeChangesNothing) {
    ASSERT_TRUE(engine_.Initialize(u""));
    // The full text is compared, so a repeated start must return true without appending even one
    // line.
    const std::string before = root_.ReadLog();
    EXPECT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(root_.ReadLog(), before);
}

TEST_F(EngineLifecycleTest, ShutdownWithoutInitializeWritesNothing) {
    engine_.Shutdown();
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

TEST_F(EngineLifecycleTest, RestartAppendsBothBannersAroundOneShutdownLine) {
    ASSERT_TRUE(engine_.Initialize(u""));
    engine_.Shutdown();
    EXPECT_FALSE(engine_.IsInitialized());
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto lines = root_.LogMessages();
    std::vector<std::string> marks;
    // Keeps only the banners and drops the component lines: two from the first start, one from the
    // shutdown, two from the second start. The second run is still up when the log is read.
    for (const auto& l : lines)
        if (l.starts_with("=== ")) marks.push_back(l);
    EXPECT_THAT(marks, ElementsAre("=== HALVO Engine Starting ===", "=== HALVO Engine Started Successfully ===",
                                   "=== HALVO Engine Shutting Down ===", "=== HALVO Engine Starting ===",
                                   "=== HALVO Engine Started Successfully ==="));
}

TEST_F(EngineLifecycleTest, InvalidConfigFallsBackToDefaults) {
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", "{ not json");
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto lines = root_.LogMessages();
    EXPECT_EQ(lines[2], "Failed to load configuration, using defaults");
    EXPECT_EQ(lines[3], "Configuration loaded");
}

TEST_F(EngineLifecycleTest, ExplicitConfigPathIsUsed) {
    // The doubled backslash is JSON escaping, as the raw string leaves it alone: the configured
    // folder is C:\MyQ.
    root_.WriteFile(u"C:\\cfg\\my.json", R"({"quarantine":{"quarantinePath":"C:\\MyQ"}})");
    ASSERT_TRUE(engine_.Initialize(u"C:\\cfg\\my.json"));
    EXPECT_EQ(CountLog("Failed to load configuration, using defaults"), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(root_.Native(u"C:\\MyQ")));
}

TEST_F(EngineLifecycleTest, QuarantineFailureStopsStartUp) {
    // This is valid JSON, so the defaults do not step in: an empty path set explicitly is an
    // error, not a request for the usual folder.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", R"({"quarantine":{"quarantinePath":""}})");
    EXPECT_FALSE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.IsInitialized());
    const auto lines = root_.LogLines();
    // Guards the indexing from the end: with fewer than four lines, size() - 4 would wrap round to
    // a huge index.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], (Line{"INFO ", "Behavior analyzer initialized"}));
    EXPECT_EQ(lines[lines.size() - 3], (Line{"ERROR", "Failed to initialize quarantine manager"}));
    // Why, between the two failure lines.
    EXPECT_EQ(lines[lines.size() - 2],
              (Line{"ERROR", "Quarantine folder not usable: no quarantine folder is set (quarantinePath is empty)"}));
    EXPECT_EQ(lines.back(), (Line{"ERROR", "Failed to initialize components"}));
    EXPECT_EQ(CountLog("Realtime monitor initialized"), 0u);
    EXPECT_EQ(CountLog("IPC server started"), 0u);
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "pipe" / "HalvoEngine"));
    // After a failed start the engine answers as if it had never been started: protection is
    // refused and the health score is 0.
    EXPECT_FALSE(engine_.StartRealtimeProtection());
    EXPECT_EQ(engine_.GetSystemHealth().score, 0);
}

TEST_F(EngineLifecycleTest, AComponentThatCannotBeBuiltGivesCrit) {
    // A file where the reports folder should be: the report manager throws.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Reports", "in the way");
    EXPECT_FALSE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.IsInitialized());
    const auto lines = root_.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().tag, "CRIT ");
    EXPECT_THAT(lines.back().message, ::testing::StartsWith("Initialization failed: "));
    EXPECT_THAT(lines.back().message, ::testing::HasSubstr("create_directories"));
    // These two counts place the failure: the optimizer was already up, the report manager was
    // not, and nothing after it ran.
    EXPECT_EQ(CountLog("System optimizer initialized"), 1u);
    EXPECT_EQ(CountLog("Report manager initialized"), 0u);
    EXPECT_EQ(CountLog("IPC server started"), 0u);
}

TEST_F(EngineLifecycleTest, LogFolderThatCannotBeCreatedGivesCrit) {
    // A file where the Logs folder should be.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Logs", "in the way");
    EXPECT_FALSE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.IsInitialized());
}

TEST_F(EngineLifecycleTest, LogFileThatCannotBeOpenedFailsSilently) {
    root_.MakeFolder(u"C:\\ProgramData\\Halvo\\Logs\\halvo.log");  // a folder, not a file
    EXPECT_FALSE(engine_.Initialize(u""));
    // The log's path is still a folder with nothing in it, so the failed open neither replaced it
    // nor left a file inside.
    EXPECT_TRUE(std::filesystem::is_empty(root_.LogFile()));
}

TEST_F(EngineLifecycleTest, OperationsBeforeInitializeReturnEmptyResults) {
    const auto scan = engine_.ScanFile(u"C:\\x.exe");
    EXPECT_FALSE(scan.success);
    EXPECT_EQ(scan.filesScanned, 0u);
    EXPECT_FALSE(engine_.QuickScan().success);
    EXPECT_FALSE(engine_.FullScan().success);
    EXPECT_FALSE(engine_.ScanDirectory(u"C:\\", true).success);
    EXPECT_FALSE(engine_.StartRealtimeProtection());
    EXPECT_FALSE(engine_.StopRealtimeProtection());
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_EQ(engine_.GetSystemHealth().score, 0);
    EXPECT_FALSE(engine_.OptimizeSystem().success);
    // None of the refused calls above may create the log either.
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

}  // namespace
}  // namespace Halvo::Core
