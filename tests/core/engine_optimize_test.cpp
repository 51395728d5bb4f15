// Engine::OptimizeSystem: its log lines, its report entry and its failure.
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo::Core {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

class EngineOptimizeTest : public ::testing::Test {
protected:
    // The root comes first so that it is destroyed last, after the engine that writes into it.
    Testing::MachineRoot root_;
    Engine engine_;

    // The log lines from "Starting system optimization..." on.
    std::vector<std::string> RunLines() const {
        // Drops the start-up messages. If no run was logged, find gives end() and the result is
        // empty, so a comparison against it fails cleanly instead of reading past the end.
        const auto lines = root_.LogMessages();
        auto first = std::find(lines.begin(), lines.end(), "Starting system optimization...");
        return {first, lines.end()};
    }
    std::vector<Reporting::ReportEntry> OptimizationEntries() {
        // Entries of other types share the history, so a count of the whole history would not tell
        // how many runs were recorded.
        std::vector<Reporting::ReportEntry> out;
        for (auto& e : engine_.ReportHistory())
            if (e.type == "SystemOptimization") out.push_back(e);
        return out;
    }
};

TEST_F(EngineOptimizeTest, StartUpBuildsTheOptimizerBeforeTheReportManager) {
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto lines = root_.LogMessages();
    const auto optimizer = std::find(lines.begin(), lines.end(), "System optimizer initialized");
    const auto reports = std::find(lines.begin(), lines.end(), "Report manager initialized");
    ASSERT_NE(optimizer, lines.end());
    // Both iterators point into the same vector, so the smaller one is the earlier log line.
    EXPECT_LT(optimizer, reports);
}

TEST_F(EngineOptimizeTest, ARunIsLoggedAndRecorded) {
    ASSERT_TRUE(engine_.Initialize(u""));
    // The two files lie in different cleaned folders and add up to 1500 + 36 = 1536 bytes. They
    // count as deleted temporary files, not as cleaned items, which is why itemsCleaned stays 0.
    root_.WriteFile(u"C:\\Windows\\Temp\\big.tmp", std::string(1500, 'x'));
    root_.WriteFile(u"C:\\Windows\\Minidump\\a.dmp", std::string(36, 'y'));
    const auto before = std::chrono::system_clock::now();

    const auto result = engine_.OptimizeSystem();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.spaceSaved, 1536u);
    EXPECT_EQ(result.spaceFreed, 1536u);
    EXPECT_EQ(result.tempFilesDeleted, 2u);
    EXPECT_EQ(result.itemsCleaned, 0u);
    EXPECT_THAT(RunLines(), ElementsAre("Starting system optimization...",
                                        "System optimization completed successfully",
                                        "Space saved: 1536 bytes", "Items cleaned: 0"));
    // RunLines carries no tags, so the same four messages are looked at again as full lines.
    // Stepping back four from the end relies on the run being the last thing logged.
    const auto lines = root_.LogLines();
    for (auto line = lines.end() - 4; line != lines.end(); ++line) EXPECT_EQ(line->tag, "INFO ") << line->message;

    const auto entries = OptimizationEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "System optimization completed");
    EXPECT_EQ(entries[0].severity, "Info");
    // The details are text, not numbers, and are matched in key order.
    EXPECT_THAT(entries[0].details, ElementsAre(Pair("itemsCleaned", "0"), Pair("spaceSaved", "1536")));
    // Report times are whole seconds, so the start is cut down to seconds as well; the 60 seconds
    // above it leave room for a slow machine.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(entries[0].timestamp, seconds);
    EXPECT_LE(entries[0].timestamp, seconds + 60);
}

TEST_F(EngineOptimizeTest, NothingToDeleteStillSucceedsWithZeros) {
    ASSERT_TRUE(engine_.Initialize(u""));
    // An empty run is still a run: it succeeds, logs its four lines and adds one report entry with
    // zeros.
    const auto result = engine_.OptimizeSystem();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.spaceSaved, 0u);
    EXPECT_EQ(result.tempFilesDeleted, 0u);
    EXPECT_THAT(RunLines(), ElementsAre("Starting system optimization...",
                                        "System optimization completed successfully", "Space saved: 0 bytes",
                                        "Items cleaned: 0"));
    const auto entries = OptimizationEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_THAT(entries[0].details, ElementsAre(Pair("itemsCleaned", "0"), Pair("spaceSaved", "0")));
}

TEST_F(EngineOptimizeTest, ProgressReachesAnInstalledCallback) {
    // This callback is dropped, not kept for later: were it still in place after Initialize, the
    // run would reach FAIL(). A callback therefore has to be installed after each start that
    // should report progress.
    engine_.SetOptimizationProgressCallback([](std::int32_t, const std::u16string&) { FAIL(); });  // no optimizer yet
    ASSERT_TRUE(engine_.Initialize(u""));
    std::vector<std::int32_t> percents;
    engine_.SetOptimizationProgressCallback(
        [&](std::int32_t percent, const std::u16string&) { percents.push_back(percent); });
    ASSERT_TRUE(engine_.OptimizeSystem().success);
    // The whole sequence is expected even though no files were put there to clean, so the steps
    // mark stages of the run and not the amount of work.
    EXPECT_EQ(percents, (std::vector<std::int32_t>{0, 10, 40, 60, 80, 95, 100}));
}

#if !defined(_WIN32)
// Needs another user, for whom C:\Windows may not be searched.
TEST_F(EngineOptimizeTest, AFailedStatusQueryFailsTheRunWithoutAReport) {
    // Start-up and the file below come before the mode is set to 0, while the folder can still be
    // entered.
    ASSERT_TRUE(engine_.Initialize(u""));
    root_.WriteFile(u"C:\\Windows\\Temp\\x.tmp", "x");
    ::chmod(root_.Native(u"C:\\Windows").c_str(), 0);

    // The engine (and its open log) is inherited by the unprivileged child.
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        // These checks run in the child, because the result and the history of that run exist only
        // in its copy of the engine. The log is a file both processes share, so the parent reads
        // the outcome from there.
        const auto result = engine_.OptimizeSystem();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.spaceSaved, 0u);
        EXPECT_EQ(result.tempFilesDeleted, 0u);
        EXPECT_TRUE(OptimizationEntries().empty());
    }));
    const auto lines = RunLines();
    // A failed run stops after its start line and one error, with no completion or space lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Starting system optimization...");
    EXPECT_THAT(lines[1], ::testing::StartsWith("System optimization failed: "));
    EXPECT_THAT(lines[1], ::testing::HasSubstr("C:\\Windows\\Temp"));
    EXPECT_THAT(lines[1], ::testing::HasSubstr("Permission denied"));
    // Searched in the raw log because RunLines leaves out the tag.
    EXPECT_THAT(root_.ReadLog(), ::testing::HasSubstr("[ERROR] System optimization failed: "));
    ::chmod(root_.Native(u"C:\\Windows").c_str(), 0755);
    // The mode is back to 0755 at this point, without which the file could not be looked up by an
    // ordinary user.
    EXPECT_TRUE(std::filesystem::exists(root_.Native(u"C:\\Windows\\Temp\\x.tmp")));
}
#endif

TEST_F(EngineOptimizeTest, AfterShutdownNoRunTakesPlace) {
    ASSERT_TRUE(engine_.Initialize(u""));
    engine_.Shutdown();
    // Written after the shutdown, so the file would vanish only if the stopped engine still
    // cleaned.
    root_.WriteFile(u"C:\\Windows\\Temp\\x.tmp", "x");
    EXPECT_FALSE(engine_.OptimizeSystem().success);
    EXPECT_TRUE(std::filesystem::exists(root_.Native(u"C:\\Windows\\Temp\\x.tmp")));
}

}  // namespace
}  // namespace Halvo::Core
