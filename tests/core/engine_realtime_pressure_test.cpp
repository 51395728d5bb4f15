// Real-time protection under more changes than the system can report: a
// flood that overflows the change queue, and folders beyond the watch limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#endif

#include <gtest/gtest.h>

#include "core/engine.h"
#include "platform/dir_watch.h"
#include "platform/text.h"
#include "platform/testing.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#if !defined(_WIN32)
#include "support/isolation.h"
#include "support/unprivileged.h"
#endif

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kThreatLine = "Realtime threat detected: ";

class EngineRealtimePressureTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::InstallDatabase(root_, {{"EICAR-Test-File", Testing::EicarTestFile()}});
        root_.MakeFolder(u"C:\\Users\\Public");
    }

    std::set<std::string> ThreatPaths() const {
        std::set<std::string> out;
        for (const auto& l : root_.LogMessages())
            if (l.starts_with(kThreatLine)) out.insert(l.substr(kThreatLine.size()));
        return out;
    }

    // Waits up to `limit` until every path of `expected` has its threat line.
    bool WaitForThreats(const std::set<std::string>& expected, std::chrono::seconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto found = ThreatPaths();
            if (std::includes(found.begin(), found.end(), expected.begin(), expected.end())) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(200));
        }
    }

    std::vector<std::string> WarnMessages() const {
        std::vector<std::string> out;
        for (const auto& l : root_.LogLines())
            if (l.tag == "WARN " && !l.message.starts_with(kThreatLine)) out.push_back(l.message);
        return out;
    }

    Testing::MachineRoot root_;
};

TEST_F(EngineRealtimePressureTest, EightWritersFloodingTheUsersFolderHideNoThreat) {
    constexpr int kWriters = 8;
#if defined(_WIN32)
    // Files are made several times more slowly under Wine: fewer keep the
    // run within its time limit there.
    constexpr int kCleanFiles = 1500;
#else
    constexpr int kCleanFiles = 5000;
#endif
    // The writers' folders in C:\Users. On Windows that folder is the
    // machine's own, shared by the tests: there the folders are this test's
    // own, made once the watch is on (Wine's watch does not see into folders
    // that were there before it).
#if defined(_WIN32)
    const std::string stem = "C:\\Users\\HalvoTest-" + std::to_string(::_getpid()) + "-writer";
#else
    const std::string stem = "C:\\Users\\writer";
#endif
    const auto writerFolder = [&](int w) { return Platform::Utf8ToUtf16(stem + std::to_string(w)); };
#if !defined(_WIN32)
    for (int w = 0; w < kWriters; ++w) root_.MakeFolder(writerFolder(w));
#endif
    Engine engine;
    ASSERT_TRUE(engine.Initialize(u""));
    ASSERT_TRUE(engine.StartRealtimeProtection());
#if defined(_WIN32)
    for (int w = 0; w < kWriters; ++w) root_.MakeFolder(writerFolder(w));
#endif

    const std::string eicar = Testing::EicarTestFile();
    std::set<std::string> expected;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        const fs::path folder = root_.Native(writerFolder(w));
        expected.insert(stem + std::to_string(w) + "\\eicar.com");
        writers.emplace_back([folder, &eicar] {
            for (int i = 0; i < kCleanFiles; ++i) {
                std::ofstream(folder / ("clean" + std::to_string(i) + ".dll"), std::ios::binary) << "MZ clean " << i;
                if (i == kCleanFiles / 2) std::ofstream(folder / "eicar.com", std::ios::binary) << eicar;
            }
        });
    }
    for (auto& t : writers) t.join();

    EXPECT_TRUE(WaitForThreats(expected, std::chrono::seconds(60)))
        << ::testing::PrintToString(ThreatPaths()) << "\n" << ::testing::PrintToString(WarnMessages());
    // Each threat counted once, whether it came by its change or by a rescan.
    EXPECT_EQ(ThreatPaths().size(), expected.size());
    EXPECT_EQ(engine.GetSystemHealth().threatsDetected, expected.size());
    // What the flood overflowed is said in the log.
    for (const std::string& line : WarnMessages()) std::printf("log: %s\n", line.c_str());
    engine.Shutdown();
}

#if !defined(_WIN32)
// Windows has no limit on the folders a watch covers.
TEST_F(EngineRealtimePressureTest, FoldersBeyondTheWatchLimitAreSweptAndToldOnce) {
    constexpr unsigned kWatchLimit = 12;
    constexpr int kFolders = 30;
    const auto body = [this] {
        Engine engine;
        ASSERT_TRUE(engine.Initialize(u""));
        ASSERT_TRUE(engine.StartRealtimeProtection());
        const std::string eicar = Testing::EicarTestFile();
        std::set<std::string> expected;
        for (int i = 0; i < kFolders; ++i) {
            const std::string name = "drop" + std::to_string(i);
            const fs::path folder = root_.Native(u"C:\\Users\\Public") / name;
            fs::create_directories(folder);
            std::ofstream(folder / "evil.exe", std::ios::binary) << eicar;
            expected.insert("C:\\Users\\Public\\" + name + "\\evil.exe");
        }
        EXPECT_TRUE(WaitForThreats(expected, std::chrono::seconds(30)))
            << ::testing::PrintToString(ThreatPaths()) << "\n" << ::testing::PrintToString(WarnMessages());
        EXPECT_EQ(ThreatPaths().size(), expected.size());

        // More folders past the limit do not repeat the warning.
        const fs::path late = root_.Native(u"C:\\Users\\Public") / "late";
        fs::create_directories(late);
        std::ofstream(late / "evil.exe", std::ios::binary) << eicar;
        EXPECT_TRUE(WaitForThreats({"C:\\Users\\Public\\late\\evil.exe"}, std::chrono::seconds(30)));
        const auto warnings = WarnMessages();
        const auto unwatched = std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
            return m.starts_with("Realtime protection cannot watch ");
        });
        EXPECT_EQ(unwatched, 1) << ::testing::PrintToString(warnings);
        engine.Shutdown();
    };
    // The kernel's own limit, in a user namespace of this test's own; where
    // none may be made, the watch's stand-in for it.
    const Testing::IsolatedRun run = Testing::RunWithInotifyWatchLimit(kWatchLimit, body);
    if (run.permitted) {
        EXPECT_TRUE(run.passed);
        return;
    }
    std::printf("no inotify limit of its own (%s): limiting the watches instead\n", run.reason.c_str());
    Platform::TestHooks::LimitDirWatches(kWatchLimit);
    body();
    Platform::TestHooks::LimitDirWatches(0);
}

// A folder beyond the watch limit is seen by its rescans only: one of its
// subfolders that may not be read is told like one the watch cannot read.
// (Two rescans, five seconds apart, make this test's time.)
TEST_F(EngineRealtimePressureTest, AnUnreadableFolderBeyondTheWatchLimitIsToldUntilItCanBeRead) {
    const fs::path locked = root_.Native(u"C:\\Users\\Public") / "drop" / "locked";
    fs::create_directories(locked);
    Testing::GiveToUnprivileged(root_.Path());
    fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        // The watch covers C:\Users\Public alone; "drop" is swept instead.
        Platform::TestHooks::LimitDirWatches(1);
        Engine engine;
        engine.SetRealtimePaths({u"C:\\Users\\Public"});
        ASSERT_TRUE(engine.Initialize(u""));
        ASSERT_TRUE(engine.StartRealtimeProtection());
        const auto logged = [&](const Testing::LogLine& wanted) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            do {
                const auto lines = root_.LogLines();
                if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
                std::this_thread::sleep_for(milliseconds(100));
            } while (std::chrono::steady_clock::now() < deadline);
            return false;
        };
        const std::string warning = "Realtime protection cannot read folder C:\\Users\\Public\\drop\\locked: "
                                    "Permission denied; changes inside it are not scanned";
        ASSERT_TRUE(logged({"WARN ", warning})) << root_.ReadLog();
        EXPECT_EQ(engine.GetSystemHealth().score, 90);
        const auto warnings = engine.Warnings();
        EXPECT_NE(std::find_if(warnings.begin(), warnings.end(),
                               [](const std::string& w) {
                                   return w.starts_with("Realtime protection cannot read 1 folder, whose changes are "
                                                        "not scanned (C:\\Users\\Public\\drop\\locked: ");
                               }),
                  warnings.end())
            << ::testing::PrintToString(warnings);

        // Readable again: said, no longer owed, and what is written there
        // is found by the next rescan.
        fs::permissions(locked, fs::perms::owner_all);
        std::ofstream(locked / "evil.exe", std::ios::binary) << Testing::EicarTestFile();
        EXPECT_TRUE(logged({"INFO ", "Realtime protection can read folder C:\\Users\\Public\\drop\\locked again"}))
            << root_.ReadLog();
        EXPECT_TRUE(WaitForThreats({"C:\\Users\\Public\\drop\\locked\\evil.exe"}, std::chrono::seconds(15)));
        EXPECT_EQ(engine.GetSystemHealth().score, 100);
        const auto messages = root_.LogMessages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
        engine.Shutdown();
    }));
}
#endif

}  // namespace
}  // namespace Halvo::Core
