// A write, a sync or a move into place that fails at any point of storing
// something (a quarantined file, the report history, a file replaced
// atomically) loses nothing: an operation that reports a failure has left
// what was stored before whole, and one that reports success (a failure
// after the new state was in place) has stored the new state whole. The faults come through
// the platform's fault seam, so no root, full disk or other user is needed;
// on POSIX, when the suite runs as root, each case runs as nobody.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/config.h"
#include "platform/atomic_file.h"
#include "platform/testing.h"
#include "protection/quarantine_manager.h"
#include "reporting/report_manager.h"
#include "support/error_text.h"
#include "support/machine_root.h"
#if !defined(_WIN32)
#include "support/unprivileged.h"
#endif

namespace Halvo {
namespace {

namespace fs = std::filesystem;
using Platform::TestHooks::FileCall;

const char* Name(FileCall call) {
    switch (call) {
        case FileCall::kWrite: return "write";
        case FileCall::kSync: return "sync";
        case FileCall::kRename: return "rename";
        default: return "other";
    }
}

// The names in `folder`, none when it does not exist.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

class InjectedFaultsTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;

    void TearDown() override { Platform::TestHooks::ClearFileCallFaults(); }

    // Runs `body` as an unprivileged user where the suite runs as root.
    void AsUser(const std::function<void()>& body) {
#if defined(_WIN32)
        body();
#else
        Testing::GiveToUnprivileged(root_.Path());
        EXPECT_TRUE(Testing::RunUnprivileged(body));
#endif
    }

    // Counts the calls of `call` that `operation` makes with no fault, then
    // runs `setUp` and `operation` once for each of them, failing that call
    // with `error`, and has `check` look at what is left, given what the
    // operation reported. A failed write always leaves the new state
    // incomplete, so it must be reported.
    static void EachCall(FileCall call, std::errc error, const std::function<void()>& setUp,
                         const std::function<bool()>& operation,
                         const std::function<void(unsigned, bool)>& check) {
        setUp();
        Platform::TestHooks::ClearFileCallFaults();
        Platform::TestHooks::FailFileCall(call, 1u << 30, error);
        ASSERT_TRUE(operation()) << "without a fault";
        const unsigned calls = Platform::TestHooks::FileCallCount(call);
        Platform::TestHooks::ClearFileCallFaults();
        ASSERT_GT(calls, 0u) << Name(call);
        for (unsigned n = 1; n <= calls; ++n) {
            setUp();
            Platform::TestHooks::FailFileCall(call, n, error);
            const bool succeeded = operation();
            Platform::TestHooks::ClearFileCallFaults();
            if (call == FileCall::kWrite) {
                EXPECT_FALSE(succeeded) << "write " << n << " of " << calls << " failed unnoticed";
            }
            check(n, succeeded);
        }
    }
};

constexpr FileCall kStoringCalls[] = {FileCall::kWrite, FileCall::kSync, FileCall::kRename};

TEST_F(InjectedFaultsTest, AnAtomicReplaceThatFailsKeepsTheOldContent) {
    const fs::path folder = root_.MakeFolder(u"C:\\Data");
    const fs::path file = folder / "settings.json";
    AsUser([&] {
        for (const FileCall call : kStoringCalls) {
            EachCall(
                call, std::errc::no_space_on_device, [&] { std::ofstream(file, std::ios::binary) << "old content"; },
                [&] { return !Platform::WriteFileAtomically(file, std::string(100000, 'n')); },
                [&](unsigned n, bool succeeded) {
                    const std::string now = Testing::ReadFileBytes(file);
                    EXPECT_TRUE(succeeded ? now == std::string(100000, 'n') : now == "old content")
                        << Name(call) << " " << n << (succeeded ? ": replaced" : ": failed") << ", holds "
                        << now.size() << " bytes";
                    EXPECT_EQ(Names(folder), std::set<std::string>{"settings.json"}) << Name(call) << " " << n;
                });
        }
    });
}

TEST_F(InjectedFaultsTest, AHistorySaveThatFailsKeepsThePreviousFileWhole) {
    const fs::path file = root_.Native(u"C:\\ProgramData\\Halvo\\Reports\\history.dat");
    Reporting::ReportEntry e;
    e.timestamp = 1;
    e.type = "DatabaseUpdate";
    e.message = "Virus database updated";
    e.severity = "Info";
    {
        Reporting::ReportManager m;
        for (int i = 0; i < 100; ++i) m.AddReport(e);
    }
    const std::string before = Testing::ReadFileBytes(file);
    ASSERT_EQ(Reporting::ReportManager::Parse(before).size(), 100u);
    const std::set<std::string> names = Names(file.parent_path());
    AsUser([&] {
        for (const FileCall call : kStoringCalls) {
            std::string warning;
            std::optional<Reporting::ReportManager> m;
            EachCall(
                call, std::errc::no_space_on_device,
                [&] {
                    // The one before saves as it goes; what it wrote is put back.
                    m.reset();
                    std::ofstream(file, std::ios::binary | std::ios::trunc) << before;
                    warning.clear();
                    m.emplace([&](const std::string& w) { warning = w; });
                    for (int i = 0; i < 5; ++i) m->AddReport(e);
                },
                [&] { return m->SaveHistory(); },
                [&](unsigned n, bool succeeded) {
                    const std::string now = Testing::ReadFileBytes(file);
                    EXPECT_EQ(Reporting::ReportManager::Parse(now).size(), succeeded ? 105u : 100u)
                        << Name(call) << " " << n;
                    if (!succeeded) {
                        EXPECT_TRUE(now == before) << Name(call) << " " << n;
                        EXPECT_NE(warning.find("history.dat: " + Testing::ErrorText(std::errc::no_space_on_device)),
                                  std::string::npos)
                            << warning;
                    }
                    EXPECT_EQ(Names(file.parent_path()), names) << Name(call) << " " << n;
                });
            m.reset();
        }
    });
}

TEST_F(InjectedFaultsTest, AQuarantineMoveThatFailsLeavesTheOriginalInPlace) {
    const fs::path original = root_.Native(u"C:\\Downloads\\victim.exe");
    const std::string content(300 * 1024, 'v');
    const fs::path store = root_.Native(u"C:\\Q");
    AsUser([&] {
        for (const FileCall call : kStoringCalls) {
            std::optional<Protection::QuarantineManager> q;
            EachCall(
                call, std::errc::no_space_on_device,
                [&] {
                    std::error_code ec;
                    fs::remove_all(store, ec);
                    fs::create_directories(original.parent_path());
                    std::ofstream(original, std::ios::binary | std::ios::trunc) << content;
                    q.emplace();
                    Infra::QuarantineSettings s;
                    s.quarantinePath = u"C:\\Q";
                    ASSERT_TRUE(q->Initialize(s));
                },
                [&] { return q->Quarantine(u"C:\\Downloads\\victim.exe", original, true, nullptr).success; },
                [&](unsigned n, bool succeeded) {
                    const std::vector<Protection::QuarantineEntry> entries = q->GetEntries();
                    if (!succeeded) {
                        EXPECT_TRUE(Testing::ReadFileBytes(original) == content) << Name(call) << " " << n;
                        EXPECT_TRUE(entries.empty()) << Name(call) << " " << n;
                        return;
                    }
                    // Moved: the quarantine gives the file back whole.
                    EXPECT_FALSE(fs::exists(original)) << Name(call) << " " << n;
                    ASSERT_EQ(entries.size(), 1u) << Name(call) << " " << n;
                    const auto back = q->Restore(entries[0].id, {}, {}, false);
                    EXPECT_TRUE(back.success) << Name(call) << " " << n << ": " << back.error;
                    EXPECT_TRUE(Testing::ReadFileBytes(original) == content) << Name(call) << " " << n;
                });
        }
    });
}

}  // namespace
}  // namespace Halvo
