// The real-time monitor started and stopped over and over while file changes
// keep arriving and other threads replace its callbacks and exclusions.
#include "protection/realtime_monitor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/threads.h"

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using Testing::SettledThreadCount;
using Testing::ThreadCount;

// The four subfolders Churn uses under `folder`.
std::vector<fs::path> ChurnFolders(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> out;
    for (int n = 0; n < 4; ++n) out.push_back(folder / (prefix + "d" + std::to_string(n)));
    return out;
}

// Creates, changes, renames and removes files and whole subfolders (named
// `prefix` "d0" to "d3") under `folder` until `stop` is set.
void Churn(const fs::path& folder, const std::string& prefix, const std::atomic<bool>& stop, unsigned seed) {
    std::mt19937 rng(seed);
    std::error_code ec;
    const std::vector<fs::path> subs = ChurnFolders(folder, prefix);
    for (int i = 0; !stop.load(); ++i) {
        const fs::path& sub = subs[rng() % subs.size()];
        fs::create_directories(sub / "inner", ec);
        const fs::path file = sub / ("f" + std::to_string(i % 16) + ".exe");
        std::ofstream(file, std::ios::binary) << "payload " << i;
        fs::rename(file, sub / "inner" / file.filename(), ec);
        if (i % 5 == 0) fs::remove_all(sub, ec);
        if (i % 64 == 0) std::this_thread::sleep_for(milliseconds(1));
    }
}

class RealtimeMonitorConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { public_ = root_.MakeFolder(u"C:\\Users\\Public"); }

    Testing::MachineRoot root_;
    fs::path public_;
    RealtimeMonitor monitor_;
};

TEST_F(RealtimeMonitorConcurrencyTest, StartAndStopWhileChangesArriveDeliverNothingAfterStop) {
    const std::size_t threads = ThreadCount();
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{true};  // true from a Stop's return to the next Start
    std::atomic<int> delivered{0};
    std::atomic<int> afterStop{0};
    std::atomic<int> threats{0};
    auto callback = [&](const FileEvent& event) {
        if (stopped.load()) afterStop.fetch_add(1);
        if (event.path.rfind(u"C:\\Users\\HalvoChurn", 0) == 0) delivered.fetch_add(1);
    };
    monitor_.SetFileEventCallback(callback);

    // The churned folders come and go directly in the watched C:\Users, so
    // that every watch sees them come: Wine reports no change inside a
    // subfolder that was there when the watch began.
    const fs::path users = root_.MakeFolder(u"C:\\Users");
    std::vector<std::thread> others;
    for (unsigned w = 0; w < 2; ++w) {
        const std::string prefix = "HalvoChurn" + std::to_string(w) + "-";
        for (const fs::path& sub : ChurnFolders(users, prefix)) root_.MakeFolder(sub.u16string());
        others.emplace_back([&, w, prefix] { Churn(users, prefix, stop, w); });
    }
    // Bystanders: replace the callbacks and exclusions, report threats and
    // ask for the state, all while the monitor starts and stops.
    others.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            monitor_.SetExclusions(i % 2 ? std::vector<std::u16string>{u"\\nothing\\"}
                                         : std::vector<std::u16string>{});
            monitor_.SetFileEventCallback(callback);
            monitor_.SetThreatCallback([&](const std::u16string&, const std::string&) { threats.fetch_add(1); });
            std::this_thread::sleep_for(milliseconds(2));
        }
    });
    others.emplace_back([&] {
        while (!stop.load()) {
            monitor_.ReportThreat(u"C:\\Users\\Public\\x.exe", "Test.Threat");
            (void)monitor_.IsRunning();
            (void)monitor_.HasDevice();
            std::this_thread::sleep_for(milliseconds(1));
        }
    });

    for (int round = 0; round < 12; ++round) {
        stopped.store(false);
        ASSERT_TRUE(monitor_.Start());
        std::this_thread::sleep_for(milliseconds(round % 3 == 0 ? 150 : 20));
        ASSERT_TRUE(monitor_.Stop());
        stopped.store(true);
        // The watcher has been joined: no callback may run from here on.
        std::this_thread::sleep_for(milliseconds(10));
    }
    stop.store(true);
    for (auto& t : others) t.join();

    EXPECT_EQ(afterStop.load(), 0);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_GT(threats.load(), 0);
    EXPECT_FALSE(monitor_.IsRunning());
    EXPECT_EQ(SettledThreadCount(threads), threads);

    // Still whole afterwards: a new start sees a new file, in a folder that
    // came after it (Wine reports no change inside a subfolder that was
    // there when the watch began, such as C:\Users\Public).
    std::atomic<bool> seen{false};
    monitor_.SetExclusions({});
    monitor_.SetFileEventCallback([&](const FileEvent& e) {
        if (e.path == u"C:\\Users\\HalvoTestLater\\last.exe") seen.store(true);
    });
    ASSERT_TRUE(monitor_.Start());
    std::ofstream(root_.MakeFolder(u"C:\\Users\\HalvoTestLater") / "last.exe") << "x";
    for (int i = 0; i < 500 && !seen.load(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(seen.load());
    EXPECT_TRUE(monitor_.Stop());
}

TEST_F(RealtimeMonitorConcurrencyTest, StartAndStopFromSeveralThreadsEndInAConsistentState) {
    const std::size_t threads = ThreadCount();
    std::atomic<bool> stop{false};
    std::thread churn([&] { Churn(public_, "", stop, 7); });
    std::vector<std::thread> controllers;
    for (unsigned c = 0; c < 4; ++c)
        controllers.emplace_back([&, c] {
            std::mt19937 rng(c);
            for (int i = 0; i < 15; ++i) {
                if (rng() % 2) {
                    EXPECT_TRUE(monitor_.Start());
                } else {
                    EXPECT_TRUE(monitor_.Stop());
                }
            }
        });
    for (auto& t : controllers) t.join();
    // The churn thread, and two watchers while running.
    const std::size_t running = threads + (monitor_.IsRunning() ? 3 : 1);
    EXPECT_EQ(SettledThreadCount(running), running);
    EXPECT_TRUE(monitor_.Stop());
    stop.store(true);
    churn.join();
    EXPECT_EQ(SettledThreadCount(threads), threads);
}

}  // namespace
}  // namespace Halvo::Protection
