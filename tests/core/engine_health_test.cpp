// The health record's scan figures and the database update, through the
// engine.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine.h"
#include "detection/signature_file.h"
#include "support/machine_root.h"

namespace Halvo::Core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Line = Testing::LogLine;

// AFailedUpdateKeepsTheSignaturesAndRecordsNothing expects this path, spelled out in UTF-8, inside
// the logged error, so a change here has to be made there too.
constexpr std::u16string_view kDatabase = u"C:\\ProgramData\\Halvo\\Database\\virus.db";

class EngineHealthTest : public ::testing::Test {
protected:
    // Serializes and then enciphers the records, the form the engine loads; serialized text left
    // unenciphered is one of the files a later test expects to be refused. Only the file changes,
    // so the tests call Initialize or UpdateDatabase afterwards to have it read.
    void WriteDatabase(std::uint32_t version, std::vector<Detection::SignatureRecord> records) {
        root_.WriteFile(kDatabase, Detection::EncipherDatabase(
                                       Detection::SerializeDatabasePlaintext(version, records)));
    }

    // The log lines written after the first `from`.
    std::vector<Line> LinesFrom(std::size_t from) const {
        // The clamp keeps the start iterator inside the vector: with 3 lines and a `from` of 5 the
        // result is empty.
        const auto lines = root_.LogLines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
    }

    static std::int64_t NowSeconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Declared before engine_ and so destroyed after it: the engine's folders still exist while
    // the engine is torn down.
    Testing::MachineRoot root_;
    Engine engine_;
};

TEST_F(EngineHealthTest, ScansSetTheLastScanTimeAndCountTheirThreats) {
    WriteDatabase(10000, {{"Test-Alpha", "ALPHA-SIGNATURE", {}}});
    root_.WriteFile(u"C:\\Samples\\one.exe", "xx ALPHA-SIGNATURE xx");
    root_.WriteFile(u"C:\\Samples\\two.dll", "ALPHA-SIGNATURE");
    root_.WriteFile(u"C:\\Samples\\clean.exe", "nothing here");
    ASSERT_TRUE(engine_.Initialize(u""));
    // Before the first scan the field holds a default-constructed time point.
    EXPECT_EQ(engine_.GetSystemHealth().lastScan, TimePoint{});

    // The expected counts are running totals, and a file found again counts again. The clean file
    // leaves 0, one.exe makes 1, the folder scan adds one.exe and two.dll for 3, and the full scan
    // adds the same two for 5.
    const struct {
        Detection::ScanResult (*scan)(Engine&);
        std::uint64_t threatsAfter;
    } steps[] = {
        {[](Engine& e) { return e.ScanFile(u"C:\\Samples\\clean.exe"); }, 0},
        {[](Engine& e) { return e.ScanFile(u"C:\\Samples\\one.exe"); }, 1},
        {[](Engine& e) { return e.ScanDirectory(u"C:\\Samples", true); }, 3},
        {[](Engine& e) { return e.FullScan(); }, 5},
    };
    for (const auto& step : steps) {
        const auto before = std::chrono::system_clock::now();
        step.scan(engine_);
        const HealthRecord health = engine_.GetSystemHealth();
        EXPECT_EQ(health.threatsDetected, step.threatsAfter);
        // The start time is cut to the record's own tick length before the comparison; a finer
        // start time could otherwise seem later than a scan made within the same tick.
        EXPECT_GE(health.lastScan, std::chrono::time_point_cast<Ticks>(before));
        EXPECT_LE(health.lastScan, std::chrono::system_clock::now());
    }

    // The count belongs to one start of the engine.
    engine_.Shutdown();
    // The total of 5 is gone as soon as the engine stops, and the next start begins at 0 rather
    // than picking it up again.
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 0u);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 0u);
    engine_.ScanFile(u"C:\\Samples\\two.dll");
    EXPECT_EQ(engine_.GetSystemHealth().threatsDetected, 1u);
}

TEST_F(EngineHealthTest, UpdateReloadsTheDatabaseLogsTwoLinesAndRecordsOneEntry) {
    WriteDatabase(10000, {{"Test-Alpha", "ALPHA-SIGNATURE", {}}});
    root_.WriteFile(u"C:\\Samples\\beta.exe", "BETA-SIGNATURE");
    ASSERT_TRUE(engine_.Initialize(u""));
    // The first database must miss this file, or the detection after the update would not prove
    // that new signatures were loaded.
    ASSERT_FALSE(engine_.ScanFile(u"C:\\Samples\\beta.exe").infected);

    // The version number packs three parts: 20103 is 2 * 10000 + 1 * 100 + 3, shown as "2.1.3"
    // below.
    WriteDatabase(20103, {{"Test-Beta", "BETA-SIGNATURE", {}}});
    // Taken after start-up and the first scan, so that the comparison sees nothing but the
    // update's own lines.
    const std::size_t logged = root_.LogLines().size();
    const std::int64_t before = NowSeconds();
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_THAT(LinesFrom(logged), ElementsAre(Line{"INFO ", "Updating virus database..."},
                                               Line{"INFO ", "Virus database updated successfully"}));
    const auto history = engine_.ReportHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].type, "DatabaseUpdate");
    EXPECT_EQ(history[0].message, "Virus database updated");
    EXPECT_EQ(history[0].severity, "Info");
    EXPECT_TRUE(history[0].details.empty());
    EXPECT_GE(history[0].timestamp, before);
    EXPECT_LE(history[0].timestamp, NowSeconds());

    EXPECT_EQ(engine_.GetSystemHealth().dbVersion, "2.1.3");
    const auto scan = engine_.ScanFile(u"C:\\Samples\\beta.exe");
    EXPECT_TRUE(scan.infected);
    EXPECT_EQ(scan.virusName, "Test-Beta");

    // Every successful update adds one more entry; the history reaches the
    // file when the engine's report manager goes.
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(engine_.ReportHistory().size(), 2u);
}

TEST_F(EngineHealthTest, AFailedUpdateKeepsTheSignaturesAndRecordsNothing) {
    // A false `present` deletes the database instead of writing `content`. The plaintext case is
    // well formed apart from the missing encipherment, and its version 30000 would show as
    // "3.0.0", so loading it by mistake could not pass for the old 1.2.3.
    const struct {
        const char* what;
        bool present;
        std::string content;
    } cases[] = {
        {"missing", false, ""},
        {"empty", true, ""},
        {"garbage", true, std::string(4096, 'g')},
        {"plaintext", true, Detection::SerializeDatabasePlaintext(30000, {{"Test-Gamma", "GAMMA", {}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew each round, because the round before left the database missing or
        // unreadable.
        WriteDatabase(10203, {{"Test-Alpha", "ALPHA-SIGNATURE", {}}});
        root_.WriteFile(u"C:\\Samples\\alpha.exe", "ALPHA-SIGNATURE");
        Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        // Compared with the count after the failure rather than with zero, since all rounds share
        // one machine root and its stored reports.
        const std::size_t entries = engine.ReportHistory().size();
        if (c.present)
            root_.WriteFile(kDatabase, c.content);
        else
            std::filesystem::remove(root_.Native(kDatabase));
        const std::size_t logged = root_.LogLines().size();

        EXPECT_FALSE(engine.UpdateDatabase());
        const auto lines = LinesFrom(logged);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], (Line{"INFO ", "Updating virus database..."}));
        EXPECT_EQ(lines[1].tag, "ERROR");
        EXPECT_THAT(lines[1].message, StartsWith("Database update failed: "));
        EXPECT_THAT(lines[1].message, HasSubstr("C:\\ProgramData\\Halvo\\Database\\virus.db"));

        EXPECT_EQ(engine.ReportHistory().size(), entries);
        // 10203 is still reported as "1.2.3", and the scan below shows that the old signatures
        // still work, not just that the version text survived.
        EXPECT_EQ(engine.GetSystemHealth().dbVersion, "1.2.3");
        EXPECT_EQ(engine.ScanFile(u"C:\\Samples\\alpha.exe").virusName, "Test-Alpha");
        engine.Shutdown();
    }
}

TEST_F(EngineHealthTest, UpdateAfterShutdownReturnsFalseAndLogsNothing) {
    ASSERT_TRUE(engine_.Initialize(u""));
    engine_.Shutdown();
    const std::string log = root_.ReadLog();
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_EQ(root_.ReadLog(), log);
    // A stopped engine gives an empty version, unlike a running one without a database, which
    // gives "0.0.0".
    const HealthRecord health = engine_.GetSystemHealth();
    EXPECT_EQ(health.score, 0);
    EXPECT_EQ(health.dbVersion, "");
    EXPECT_EQ(health.quarantinedItems, 0u);
}

}  // namespace
}  // namespace Halvo::Core
