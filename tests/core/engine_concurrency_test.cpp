// The engine used from many threads at once: clients of the command server
// and host calls side by side, with the log and the report history checked
// afterwards.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/pipe_protocol.h"
#include "core/engine.h"
#include "ipc/ipc_server.h"
#include "platform/known_folders.h"
#include "platform/pipe_client.h"
#include "support/machine_root.h"
#include "support/threads.h"
#include "support/signature_db.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using Testing::SettledThreadCount;
using Testing::ThreadCount;

// One request through the engine's pipe; empty when no answer came.
std::string CallPipe(const std::string& request) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        Platform::MessagePipeClient client;
        const auto ec = client.Connect(Common::kPipeName);
        if (ec) {
            // Not yet listening, or the backlog is full under load.
            std::this_thread::sleep_for(5ms);
            continue;
        }
        std::string answer;
        if (client.Send(request) || client.Receive(answer, 60s)) return {};
        return answer;
    }
    return {};
}

// The members every answer of a command has, besides "success".
const std::map<std::string, std::vector<std::string>>& AnswerKeys() {
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"scan", {"infected", "virusName", "filesScanned", "threatsFound", "duration"}},
        {"getHealth", {"score", "realtimeActive", "dbVersion", "lastScan", "threatsDetected"}},
        {"startRealtime", {}},
        {"stopRealtime", {}},
        {"updateDatabase", {}},
        {"optimize", {"tempFilesDeleted", "spaceFreed", "servicesOptimized", "duration"}},
        {"getQuarantineList", {"items"}},
        {"restore", {"error"}},
        {"nonsense", {"error"}},
    };
    return keys;
}

class EngineConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::InstallDatabase(root_, {{"Test.Trojan.Marker", "HALVO-TEST-MARKER"}});
        root_.WriteFile(u"C:\\Users\\Public\\sample.exe", "bytes HALVO-TEST-MARKER bytes");
        root_.WriteFile(u"C:\\Users\\Public\\Docs\\letter.doc", "more bytes");
    }
    void TearDown() override { engine_.Shutdown(); }

    // Puts files where an optimisation run deletes them.
    void LitterTemp(int n) const {
        std::error_code ec;
        const auto temp = Platform::TempPath(ec);
        ASSERT_TRUE(temp) << ec.message();
        for (int i = 0; i < n; ++i)
            root_.WriteFile(*temp + u"junk" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u".tmp",
                            "temporary");
    }

    Testing::MachineRoot root_;
    Engine engine_;
};

TEST_F(EngineConcurrencyTest, CommandServerUnderLoadWhileHostCallsRun) {
    const std::size_t threads = ThreadCount();
    root_.MakeFolder(u"C:\\Users");  // a folder for real-time protection to watch
    ASSERT_TRUE(engine_.Initialize(u""));
    LitterTemp(30);

    std::atomic<bool> stop{false};
    std::atomic<int> starts{0}, stops{0}, optimizations{0}, answered{0};
    std::vector<std::string> failures;
    std::mutex failuresMutex;
    auto fail = [&](std::string text) {
        std::lock_guard<std::mutex> guard(failuresMutex);
        failures.push_back(std::move(text));
    };

    const std::vector<std::string> commands = {"scan", "getHealth", "startRealtime", "stopRealtime",
                                               "updateDatabase", "getQuarantineList", "restore",
                                               "nonsense", "scan", "getHealth"};
    const std::string samplePath = root_.Native(u"C:\\Users\\Public\\sample.exe").string();

    auto client = [&](unsigned seed, int requests) {
        std::mt19937 rng(seed);
        for (int i = 0; i < requests; ++i) {
            std::string command = commands[rng() % commands.size()];
            // One client also runs the optimisation now and then; runs
            // reach the engine one at a time through the server's thread.
            if (seed == 0 && i % 10 == 0) command = "optimize";
            json request = {{"command", command}};
            if (command == "scan") request["params"] = {{"path", i % 2 ? samplePath : "C:\\missing.exe"}};
            const std::string answer = CallPipe(request.dump());
            if (answer.empty()) {
                fail("no answer to " + request.dump());
                continue;
            }
            const json parsed = json::parse(answer, nullptr, false);
            if (!parsed.is_object() || !parsed.contains("success") || !parsed["success"].is_boolean()) {
                fail(request.dump() + " -> " + answer);
                continue;
            }
            for (const std::string& key : AnswerKeys().at(command))
                if (!parsed.contains(key)) fail(request.dump() + " lacks " + key + ": " + answer);
            if (command == "scan") {
                const bool sample = request["params"]["path"] == samplePath;
                const json expected = sample ? json{true, true, "Test.Trojan.Marker", 1, 1}
                                             : json{false, false, "", 1, 0};
                const json got = {parsed["success"], parsed["infected"], parsed["virusName"],
                                  parsed["filesScanned"], parsed["threatsFound"]};
                if (got != expected) fail(request.dump() + " -> " + answer);
            }
            if (parsed["success"].get<bool>()) {
                if (command == "startRealtime") starts.fetch_add(1);
                if (command == "stopRealtime") stops.fetch_add(1);
                if (command == "optimize") optimizations.fetch_add(1);
            }
            answered.fetch_add(1);
        }
    };

    std::vector<std::thread> workers;
#if defined(_WIN32)
    // On Windows a stop of real-time protection waits out the watchers'
    // bounded waits (up to a second: the Run keys stay quiet, and Wine does
    // not report the churn below C:\Users\Public), and the clients'
    // commands queue behind it: fewer requests there.
    constexpr int kClients = 6, kRequests = 30;
#else
    constexpr int kClients = 6, kRequests = 80;
#endif
    for (unsigned c = 0; c < kClients; ++c) workers.emplace_back(client, c, kRequests);
    // File changes in a watched folder keep arriving meanwhile.
    workers.emplace_back([&] {
        const fs::path folder = root_.MakeFolder(u"C:\\Users\\Public\\Churn");
        std::error_code ec;
        for (int i = 0; !stop.load(); ++i) {
            std::ofstream(folder / ("f" + std::to_string(i % 8) + ".exe")) << i;
            if (i % 3 == 0) fs::remove(folder / ("f" + std::to_string((i + 4) % 8) + ".exe"), ec);
            if (i % 32 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    // Host threads, as the exports would call the engine.
    workers.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 ? engine_.StartRealtimeProtection() : engine_.StopRealtimeProtection())
                (i % 2 ? starts : stops).fetch_add(1);
            std::this_thread::sleep_for(3ms);
        }
    });
    workers.emplace_back([&] {
        while (!stop.load()) {
            const HealthRecord h = engine_.GetSystemHealth();
            if (h.score != (h.realtimeActive ? 100 : 70)) fail("health score " + std::to_string(h.score));
            (void)engine_.ReportHistory();
            if (engine_.DatabaseVersion() != "1.2.3") fail("database version changed");
        }
    });
    workers.emplace_back([&] {
        engine_.SetProgressCallback([](int) {});
        while (!stop.load()) {
            const auto file = engine_.ScanFile(root_.Native(u"C:\\Users\\Public\\sample.exe").u16string());
            if (!file.infected || file.virusName != "Test.Trojan.Marker") fail("host scan missed the sample");
            // Files in the churned folder vanish and change under the scan.
            const auto folder = engine_.ScanDirectory(u"C:\\Users\\Public", true);
            if (!folder.success || folder.threatsFound != 1) fail("folder scan found " + std::to_string(folder.threatsFound));
            (void)engine_.UpdateDatabase();
            engine_.SetProgressCallback([](int) {});
        }
    });

    for (int c = 0; c < kClients; ++c) workers[c].join();
    stop.store(true);
    for (std::size_t i = kClients; i < workers.size(); ++i) workers[i].join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(answered.load(), kClients * kRequests);
    ASSERT_TRUE(engine_.StopRealtimeProtection());
    stops.fetch_add(1);
    EXPECT_FALSE(engine_.GetSystemHealth().realtimeActive);

    // Every optimisation that succeeded is in the history.
    std::size_t recorded = 0;
    for (const auto& e : engine_.ReportHistory())
        if (e.type == "SystemOptimization") ++recorded;
    EXPECT_EQ(recorded, static_cast<std::size_t>(optimizations.load()));
    EXPECT_GT(optimizations.load(), 0);

    engine_.Shutdown();
    EXPECT_EQ(SettledThreadCount(threads), threads);

    // Whole lines only, one per step, and every start and stop logged as a pair.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(INFO |WARN |ERROR)\] [^\[\]]*)");
    std::istringstream log(root_.ReadLog());
    std::map<std::string, int> counts;
    std::string text;
    while (std::getline(log, text)) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        if (text.size() > 34) ++counts[text.substr(34)];
    }
    EXPECT_EQ(counts["Realtime protection started"], starts.load());
    EXPECT_EQ(counts["Starting realtime protection"], starts.load());
    EXPECT_EQ(counts["Realtime protection stopped"], stops.load());
    EXPECT_EQ(counts["Stopping realtime protection"], stops.load());
    EXPECT_EQ(counts["System optimization completed successfully"], optimizations.load());
    EXPECT_EQ(counts["=== HALVO Engine Shutting Down ==="], 1);
}

}  // namespace
}  // namespace Halvo::Core
