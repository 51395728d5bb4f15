// virus.db replaced, rewritten, emptied and removed while scans run and the
// engine is asked to update: scans keep detecting with one whole database,
// every failed update is logged with its reason, and a good file afterwards
// loads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine.h"
#include "common/signature_file.h"
#include "core/commands.h"
#include "ipc/ipc_server.h"
#include "support/database_files.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "support/machine_root.h"

namespace Halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The start of the log line of a failed update: the database named by the
// path the engine reads it from.
std::string DatabaseFailurePrefix() {
    return "Database update failed: " + Platform::Utf16ToUtf8(Platform::CommonAppData()) +
           "\\Halvo\\Database\\virus.db: ";
}

const std::string kOne = "DB-FAULT-ONE:\x01\x02\x03\x04";
const std::string kTwo = "DB-FAULT-TWO:\x05\x06\x07\x08";

class DatabaseReplacedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both databases end with Sig.One, so a database cut short anywhere
        // would miss it. B has Sig.Two first.
        a_ = Testing::RandomSignatures(800, 11);
        a_.emplace_back("Sig.One", kOne);
        b_ = {{"Sig.Two", kTwo}};
        for (auto& s : Testing::RandomSignatures(900, 12)) b_.push_back(std::move(s));
        b_.emplace_back("Sig.One", kOne);
        Testing::WriteDatabase(db_, "1.0.1", a_);
        // The test's own (on Windows C:\Users\Public is shared by the tests
        // running at once).
        one_ = root_.WriteFile(root_.Own(u"C:\\Users\\Public\\one.exe"), "x" + kOne + "x");
        both_ = root_.WriteFile(root_.Own(u"C:\\Users\\Public\\both.exe"), kOne + kTwo);
    }
    void TearDown() override { engine_.Shutdown(); }

    Testing::MachineRoot root_;
    fs::path db_ = root_.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db");
    Testing::Signatures a_, b_;
    fs::path one_, both_;
    Core::Engine engine_;
};

TEST_F(DatabaseReplacedTest, ScansAndUpdatesWhileTheFileIsReplaced) {
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_EQ(engine_.DatabaseVersion(), "1.0.1");

    std::atomic<bool> stop{false};
    std::atomic<int> updated{0}, failed{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto fail = [&](std::string text) {
        std::lock_guard<std::mutex> guard(failuresMutex);
        if (failures.size() < 20) failures.push_back(std::move(text));
    };
    const std::string bytesA = Testing::MakeDatabase(a_, "1.0.1");
    const std::string bytesB = Testing::MakeDatabase(b_, "2.0.2");

    std::vector<std::thread> threads;
    // The file changes under the engine in every way an updater or a full
    // disk could leave it.
    threads.emplace_back([&] {
        std::error_code ec;
        for (int i = 0; !stop.load(); ++i) {
            const std::string& next = i % 2 ? bytesA : bytesB;
            switch (i % 5) {
                case 0:
                    // An updater's atomic replace, then a quiet moment in
                    // which an update can succeed even on a slow (sanitized)
                    // build.
                    Testing::WriteDatabase(db_, i % 2 ? "1.0.1" : "2.0.2", i % 2 ? a_ : b_);
                    std::this_thread::sleep_for(100ms);
                    break;
                case 1: std::ofstream(db_, std::ios::binary | std::ios::trunc) << next; break;
                case 2: std::ofstream(db_, std::ios::binary | std::ios::trunc) << next.substr(0, next.size() / 2); break;
                case 3: fs::remove(db_, ec); break;
                case 4: std::ofstream(db_, std::ios::binary | std::ios::trunc); break;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) (engine_.UpdateDatabase() ? updated : failed).fetch_add(1);
    });
    threads.emplace_back([&] {
        // Through the command server's handler, as a client would ask.
        auto handler = [&](const nlohmann::json& r) { return Core::ProcessCommand(engine_, r); };
        while (!stop.load()) {
            const auto answer = nlohmann::json::parse(Ipc::AnswerRequest(R"({"command":"updateDatabase"})", handler));
            (answer["success"].get<bool>() ? updated : failed).fetch_add(1);
            const auto health = nlohmann::json::parse(Ipc::AnswerRequest(R"({"command":"getHealth"})", handler));
            const std::string version = health["dbVersion"];
            if (version != "1.0.1" && version != "2.0.2") fail("dbVersion " + version);
        }
    });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto one = engine_.ScanFile(one_.u16string());
                if (!one.success || one.virusName != "Sig.One") fail("one.exe gave '" + one.virusName + "'");
                const auto both = engine_.ScanFile(both_.u16string());
                if (both.virusName != "Sig.One" && both.virusName != "Sig.Two")
                    fail("both.exe gave '" + both.virusName + "'");
            }
        });
    // Run for a while, and on a slow machine on until both outcomes were
    // seen (bounded, so a broken update path still ends the test).
    std::this_thread::sleep_for(1500ms);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((updated.load() == 0 || failed.load() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    stop.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(updated.load(), 0);
    EXPECT_GT(failed.load(), 0);

    // A good file loads again.
    Testing::WriteDatabase(db_, "2.0.2", b_);
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(engine_.DatabaseVersion(), "2.0.2");
    EXPECT_EQ(engine_.ScanFile(both_.u16string()).virusName, "Sig.Two");
    engine_.Shutdown();

    // Every update logged its start and its outcome; every failure names
    // the file and why.
    std::map<std::string, int> counts;
    std::istringstream log(root_.ReadLog());
    std::string line;
    const std::string failedPrefix = DatabaseFailurePrefix();
    while (std::getline(log, line)) {
        const std::string message = line.size() > 34 ? line.substr(34) : "";
        if (message.rfind("Database update failed: ", 0) == 0) {
            EXPECT_EQ(message.rfind(failedPrefix, 0), 0u) << message;
            EXPECT_GT(message.size(), failedPrefix.size()) << message;
            ++counts["failed"];
        }
        ++counts[message];
    }
    EXPECT_EQ(counts["Updating virus database..."], updated.load() + failed.load() + 1);
    EXPECT_EQ(counts["Virus database updated successfully"], updated.load() + 1);
    EXPECT_EQ(counts["failed"], failed.load());
}

TEST_F(DatabaseReplacedTest, AnUpdateFromAFileCutShortKeepsTheWholeDatabase) {
    // An updater writing virus.db in place, read half way: some cuts at a
    // block boundary decipher with valid padding, leaving a record list
    // that ends early. Find such a cut of B.
    const std::string bytesB = Testing::MakeDatabase(b_, "2.0.2");
    std::string cut;
    for (std::size_t n = 16; n < bytesB.size() && cut.empty(); n += 16) {
        const auto plain = Common::DecipherDatabase(std::string_view(bytesB).substr(0, n));
        Common::SignatureFile parsed;
        if (plain && Common::ParseDatabasePlaintext(*plain, parsed) && parsed.records.size() > 1)
            cut = bytesB.substr(0, n);
    }
    ASSERT_FALSE(cut.empty()) << "no cut of the database deciphers";

    ASSERT_TRUE(engine_.Initialize(u""));
    std::ofstream(db_, std::ios::binary | std::ios::trunc) << cut;
    EXPECT_FALSE(engine_.UpdateDatabase());
    const auto lines = root_.LogMessages();
    EXPECT_EQ(lines.back().rfind(DatabaseFailurePrefix() + "the record list ends after ", 0),
              0u)
        << lines.back();
    EXPECT_EQ(engine_.DatabaseVersion(), "1.0.1");
    EXPECT_EQ(engine_.ScanFile(one_.u16string()).virusName, "Sig.One");

    // The whole file loads.
    Testing::WriteDatabase(db_, "2.0.2", b_);
    EXPECT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(engine_.DatabaseVersion(), "2.0.2");
}

}  // namespace
}  // namespace Halvo
