// Real-time protection control and the health record, through the engine.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine.h"
#include "platform/device.h"
#include "platform/paths.h"
#include "platform/text.h"
#if !defined(_WIN32)
#include "platform/linux/machine.h"
#endif
#include "protection/realtime_monitor.h"
#include "protection/testing.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#include "support/threads.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

using Testing::SettledThreadCount;
using Testing::ThreadCount;

// The engine is left uninitialized, because several tests must create folders or a configuration
// first. The tests then drive it through its public calls and compare three views of the same
// state: the log, the warnings and the health record.
class EngineRealtimeTest : public ::testing::Test {
protected:
    // Clears the injected thread failure after each test, so one that ends early cannot leave it
    // armed for the next.
    void TearDown() override { Protection::TestHooks::FailThreadStart(0); }

    // The log lines about real-time protection, in order.
    std::vector<std::string> RealtimeLines() const {
        // The search text leaves out the first letter so that it finds both "Realtime" and
        // "realtime". Lines about other parts of the engine are dropped, which lets the tests
        // compare complete sequences.
        std::vector<std::string> out;
        for (const auto& l : root_.LogMessages())
            if (l.find("ealtime") != std::string::npos) out.push_back(l);
        return out;
    }

    Testing::MachineRoot root_;
    Engine engine_;
};

TEST_F(EngineRealtimeTest, MonitorIsBuiltStoppedAfterTheQuarantineManager) {
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto lines = root_.LogMessages();
    const auto quarantine = std::find(lines.begin(), lines.end(), "Quarantine manager initialized");
    const auto monitor = std::find(lines.begin(), lines.end(), "Realtime monitor initialized");
    ASSERT_NE(monitor, lines.end());
    // Directly after, with no line in between: the order in which the parts are built is visible
    // in the log and is fixed here.
    EXPECT_EQ(monitor, quarantine + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Realtime monitor initialized"), 1);
    EXPECT_FALSE(engine_.GetSystemHealth().realtimeActive);
}

// Start and stop log their two lines even when there is nothing to do, and report success. The
// exact list also shows that nothing else about protection is logged in between.
TEST_F(EngineRealtimeTest, StartTwiceLogsTwoPairsAndStopWithoutStartLogsItsPair) {
    // Without a watched folder each start would add a warning that also contains "Realtime", and
    // the list below would not match.
    root_.MakeFolder(u"C:\\Users");
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_TRUE(engine_.StopRealtimeProtection());
    EXPECT_TRUE(engine_.StartRealtimeProtection());
    EXPECT_TRUE(engine_.StartRealtimeProtection());
    EXPECT_TRUE(engine_.StopRealtimeProtection());
    EXPECT_THAT(RealtimeLines(),
                ElementsAre("Realtime monitor initialized", "Stopping realtime protection",
                            "Realtime protection stopped", "Starting realtime protection",
                            "Realtime protection started", "Starting realtime protection",
                            "Realtime protection started", "Stopping realtime protection",
                            "Realtime protection stopped"));
    for (const auto& line : root_.LogLines()) {
        if (line.message.find("ealtime") != std::string::npos) {
            EXPECT_EQ(line.tag, "INFO ") << line.message;
        }
    }
}

TEST_F(EngineRealtimeTest, WatchingNoFolderIsLoggedAndWarned) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the watched folders are the machine's own on Windows and exist there";
#endif
    ASSERT_TRUE(engine_.Initialize(u""));  // a machine root without any watched folder
    // The log line and the entry in Warnings must be the same text, so both lambdas compare with
    // this one string in full.
    const std::string text =
        "Realtime protection watches none of its folders (C:\\Windows\\System32, C:\\Program Files, "
        "C:\\Program Files (x86), C:\\Users): none exists or can be watched, so no file change is scanned";
    const auto warned = [&] {
        const std::vector<std::string> warnings = engine_.Warnings();
        return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
    };
    const auto logged = [&] {
        const std::vector<std::string> messages = root_.LogMessages();
        return std::count(messages.begin(), messages.end(), text);
    };
    EXPECT_TRUE(engine_.StartRealtimeProtection());
    const auto lines = root_.LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The order counts: protection is announced as started first, and the warning that it watches
    // nothing comes as the last line.
    EXPECT_EQ(lines[lines.size() - 2].message, "Realtime protection started");
    EXPECT_EQ(lines.back().message, text);
    EXPECT_EQ(lines.back().tag, "WARN ");
    EXPECT_TRUE(warned());
    EXPECT_TRUE(engine_.StopRealtimeProtection());
    // The warning describes the present state and goes away with the stop, while its log line
    // stays.
    EXPECT_FALSE(warned());

    // One watched folder is enough.
    root_.MakeFolder(u"C:\\Program Files");
    EXPECT_TRUE(engine_.StartRealtimeProtection());
    // Still the one line from the first start; the second start found a folder and added none.
    EXPECT_EQ(logged(), 1);
    EXPECT_FALSE(warned());
}

// Runs through off, on, off and on again, so a score that was merely added to at each start would
// be noticed. The engine scores 0 before Initialize and after Shutdown.
TEST_F(EngineRealtimeTest, HealthScoreFollowsTheMonitor) {
    EXPECT_EQ(engine_.GetSystemHealth().score, 0);
    root_.MakeFolder(u"C:\\Users");
    ASSERT_TRUE(engine_.Initialize(u""));
    // Each row is an action and the state expected after it. A null action means looking at the
    // state Initialize left. Switching protection on is worth 30 points here, from 70 to 100.
    const struct {
        bool (Engine::*action)();
        std::int32_t score;
        bool active;
    } steps[] = {
        {nullptr, 70, false},
        {&Engine::StartRealtimeProtection, 100, true},
        {&Engine::StopRealtimeProtection, 70, false},
        {&Engine::StartRealtimeProtection, 100, true},
    };
    for (const auto& step : steps) {
        if (step.action != nullptr) {
            ASSERT_TRUE((engine_.*step.action)());
        }
        const HealthRecord h = engine_.GetSystemHealth();
        EXPECT_EQ(h.score, step.score);
        EXPECT_EQ(h.realtimeActive, step.active);
        EXPECT_EQ(h.quarantinedItems, 0u);
    }
    const auto watched = engine_.RealtimeWatchedFolders();
    // Searched for and not compared as a whole list, as a Windows machine has other system folders
    // that are watched too.
    EXPECT_NE(std::find(watched.begin(), watched.end(), u"C:\\Users"), watched.end());
    engine_.Shutdown();
    const HealthRecord h = engine_.GetSystemHealth();
    EXPECT_EQ(h.score, 0);
    EXPECT_FALSE(h.realtimeActive);
    // After Shutdown a start is refused with false and does not bring the engine back up.
    EXPECT_FALSE(engine_.StartRealtimeProtection());
}

// The chosen folder does not exist, so the start succeeds and protection counts as active, yet the
// score stays at the 70 of protection switched off.
TEST_F(EngineRealtimeTest, ProtectionThatWatchesNothingDoesNotScoreAsOn) {
    ASSERT_TRUE(engine_.Initialize(u""));
    const std::u16string missing = root_.Own(u"C:\\Nowhere");
    // Set before the start, because the choice of folders takes effect when protection starts.
    engine_.SetRealtimePaths({missing});
    ASSERT_TRUE(engine_.StartRealtimeProtection());
    const auto lines = root_.LogMessages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Realtime folder not watched: " + Platform::Utf16UnitsToUtf8(missing) +
                            " (it does not exist or cannot be opened)"),
              lines.end());
    const HealthRecord h = engine_.GetSystemHealth();
    EXPECT_TRUE(h.realtimeActive);
    EXPECT_EQ(h.score, 70);
    EXPECT_TRUE(engine_.RealtimeWatchedFolders().empty());
}

// Covers the whole way of a chosen folder: read from the configuration, watched, scanned, named to
// the listener, and finally replaced by the host's own choice.
TEST_F(EngineRealtimeTest, FoldersOfTheUsersChoosingAreWatchedInsteadOfTheSystemFolders) {
    const fs::path uploads = root_.Path() / "srv" / "uploads";
    fs::create_directories(uploads);
    const std::u16string native = Platform::NativeToWide(uploads);
    // From the configuration: a native folder, a Windows-form one, one that
    // does not exist, and one that is no path.
    const nlohmann::json config = {
        {"realtime", {{"paths", {uploads.string(), Platform::Utf16ToUtf8(root_.Own(u"C:\\Data")),
                                 (root_.Path() / "missing").string(), 7}}}}};
    // Made before protection starts; otherwise this folder would be turned down like the missing
    // one.
    root_.MakeFolder(root_.Own(u"C:\\Data"));
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", config.dump());
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_TRUE(engine_.StartRealtimeProtection());
    // The two usable entries remain, in the order and spelling of the configuration. The missing
    // folder and the number drop out without stopping the others.
    EXPECT_EQ(engine_.RealtimeWatchedFolders(), (std::vector<std::u16string>{native, root_.Own(u"C:\\Data")}));
    const auto lines = root_.LogMessages();
    // The 7 in the message is the entry's value and not its position: the list has just four
    // entries.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Realtime setting ignored: realtime.paths entry 7 is not a path"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Realtime folder not watched: " + (root_.Path() / "missing").string() +
                            " (it does not exist or cannot be opened)"),
              lines.end());
    // A folder that could not be watched costs nothing as long as others are.
    EXPECT_EQ(engine_.GetSystemHealth().score, 100);

    // A drop into the native folder is scanned, and named with its own
    // separator.
    std::vector<std::u16string> detected;
    // The listener adds to the list while this test reads it, so both take the mutex first.
    std::mutex m;
    engine_.SetRealtimeThreatListener([&](const std::u16string& path, const std::string&, std::int32_t) {
        std::lock_guard<std::mutex> guard(m);
        detected.push_back(path);
    });
    // The signature arrives after protection has started, so the drop is detected only if the
    // update reaches the scanning that is already running.
    Testing::InstallDatabase(root_, {{"Test.Sig", "REALTIME-PATHS-TEST"}}, "1.0.0");
    ASSERT_TRUE(engine_.UpdateDatabase());
    std::ofstream(uploads / "drop.exe", std::ios::binary) << "..REALTIME-PATHS-TEST..";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The list is looked at under the lock, but the pause is taken without it; holding it while
    // asleep would block the listener. When time runs out the loop just ends, and the comparison
    // below reports the failure.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m);
            if (!detected.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard<std::mutex> guard(m);
#if defined(_WIN32)
        EXPECT_EQ(detected, std::vector<std::u16string>{native + u"\\drop.exe"});
#else
        EXPECT_EQ(detected, std::vector<std::u16string>{native + u"/drop.exe"});
#endif
    }

    // The host's choice replaces the configuration's from the next start.
    ASSERT_TRUE(engine_.StopRealtimeProtection());
    engine_.SetRealtimePaths({root_.Own(u"C:\\Data")});
    ASSERT_TRUE(engine_.StartRealtimeProtection());
    // The list is replaced and not extended: the uploads folder from the configuration is gone.
    EXPECT_EQ(engine_.RealtimeWatchedFolders(), std::vector<std::u16string>{root_.Own(u"C:\\Data")});
}

TEST_F(EngineRealtimeTest, ShutdownStopsARunningMonitorWithoutItsLogLines) {
#if !defined(_WIN32)
    // The emulated driver device, which a running monitor holds exclusively.
    fs::create_directories(Platform::DeviceFolder());
    // One zero byte is enough to make the file that stands for the device.
    std::ofstream(Platform::DeviceFolder() / "Halvo").put('\0');
#endif
    // Counted before Initialize, so threads started there must be gone after Shutdown too, as well
    // as those of the monitor.
    const std::size_t threads = ThreadCount();
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_TRUE(engine_.StartRealtimeProtection());
#if !defined(_WIN32)
    // A second exclusive open is refused, which proves that the monitor holds the device. After
    // Shutdown the same open has to succeed.
    EXPECT_EQ(Platform::DeviceHandle().Open(u"\\\\.\\Halvo", true), std::errc::device_or_resource_busy);
#endif

    const auto start = std::chrono::steady_clock::now();
    engine_.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The settled count is used because a thread that has ended may take a moment to vanish from
    // the system's figures.
    EXPECT_EQ(SettledThreadCount(threads), threads);
#if !defined(_WIN32)
    EXPECT_FALSE(Platform::DeviceHandle().Open(u"\\\\.\\Halvo", true));
#endif
    const auto lines = root_.LogMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Stopping realtime protection"), 0);
    // The shutdown banner is the last line, so stopping the monitor on this way leaves no trace of
    // its own.
    EXPECT_EQ(lines.back(), "=== HALVO Engine Shutting Down ===");

    // The next start builds a stopped monitor again.
    ASSERT_TRUE(engine_.Initialize(u""));
    // 70 is the score with protection off: a monitor that was running at Shutdown does not start
    // again by itself.
    EXPECT_EQ(engine_.GetSystemHealth().score, 70);
}

TEST_F(EngineRealtimeTest, RefusedWatcherThreadRaisesAndLeavesProtectionOff) {
    root_.MakeFolder(u"C:\\Users");
    ASSERT_TRUE(engine_.Initialize(u""));
    Protection::TestHooks::FailThreadStart(2);
    // The failure reaches the caller as the exception std::thread uses for a refused thread, and
    // is not turned into a false result.
    EXPECT_THROW(engine_.StartRealtimeProtection(), std::system_error);
    EXPECT_FALSE(engine_.GetSystemHealth().realtimeActive);
    // The line "Realtime protection started" is absent, since the exception comes before it.
    EXPECT_THAT(RealtimeLines(), ElementsAre("Realtime monitor initialized", "Starting realtime protection"));
    // Nothing is left behind that would keep a later start from working.
    EXPECT_TRUE(engine_.StartRealtimeProtection());
    EXPECT_EQ(engine_.GetSystemHealth().score, 100);
}

}  // namespace
}  // namespace Halvo::Core
