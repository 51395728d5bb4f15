// A process killed at random moments while it quarantines and restores a
// file: after every kill the file is whole at its place or whole in the
// quarantine.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "protection/quarantine_manager.h"
#include "support/machine_root.h"
#if defined(_WIN32)
#include "support/child_program.h"
#endif

namespace Halvo {
namespace {

namespace fs = std::filesystem;

// The quarantine: below the test's own folder on Windows, where drive C: is
// the machine's.
std::u16string QuarantinePath(const Testing::MachineRoot& root) {
#if defined(_WIN32)
    return Platform::NativeToWide(root.Path() / "Q");
#else
    (void)root;
    return u"C:\\Q";
#endif
}

Infra::QuarantineSettings Settings(const Testing::MachineRoot& root) {
    Infra::QuarantineSettings s;
    s.quarantinePath = QuarantinePath(root);
    s.maxQuarantineSize = 1024;
    s.autoDeleteDays = 30;
    return s;
}

std::string Content() {
    std::mt19937 rng(7);
    std::string s(2 * 1024 * 1024 + 333, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

#if defined(_WIN32)
// A child that quarantines and restores `file` until killed
// (quarantine_kill_child.cpp); `ready` is made once its quarantine is open.
std::unique_ptr<Testing::ChildProgram> StartMover(const Testing::MachineRoot& root, const fs::path& file,
                                                  const fs::path& ready) {
    fs::remove(ready);
    const std::vector<std::pair<std::wstring, std::wstring>> environment = {
        {L"HALVO_KILL_FILE", file.wstring()},
        {L"HALVO_KILL_QUARANTINE", fs::path(QuarantinePath(root)).wstring()},
        {L"HALVO_KILL_READY", ready.wstring()}};
    return std::make_unique<Testing::ChildProgram>(L"quarantine_kill_child.exe", environment);
}
#else
// Quarantines and restores `file` until killed.
[[noreturn]] void MoveForever(const Testing::MachineRoot& root, const fs::path& file) {
    Protection::QuarantineManager manager;
    if (!manager.Initialize(Settings(root))) _exit(3);
    for (;;) {
        const auto q = manager.Quarantine(Platform::NativeToWide(file), file, true, nullptr);
        if (!q.success) _exit(4);
        if (!manager.Restore(q.entry.id, u"", {}, false).success) _exit(5);
    }
}
#endif

TEST(QuarantineKillTest, EveryKillLeavesTheFileWholeSomewhere) {
    Testing::MachineRoot root;
    const std::string content = Content();
#if defined(_WIN32)
    const fs::path file = root.WriteFile(Platform::NativeToWide(root.Path() / "files" / "victim.exe"), content);
#else
    const fs::path file = root.WriteFile(u"C:\\files\\victim.exe", content);
#endif
    // The kills are spread over a few cycles, however fast this build runs.
    std::chrono::microseconds cycle{};
    {
        Protection::QuarantineManager manager;
        ASSERT_TRUE(manager.Initialize(Settings(root)));
        const auto start = std::chrono::steady_clock::now();
        const auto q = manager.Quarantine(Platform::NativeToWide(file), file, true, nullptr);
        ASSERT_TRUE(q.success) << q.error;
        ASSERT_TRUE(manager.Restore(q.entry.id, u"", {}, false).success);
        cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    std::mt19937 rng(42);
    int placeOnly = 0, quarantineOnly = 0, both = 0;
#if defined(_WIN32)
    // Each round starts a program, which under Wine costs a few tenths of a
    // second on a busy machine.
    constexpr int kRounds = 60;
#else
    constexpr int kRounds = 150;
#endif
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
#if defined(_WIN32)
        const fs::path ready = root.Path() / "ready";
        const auto child = StartMover(root, file, ready);
        ASSERT_TRUE(child->Started()) << "the child cannot be started: error " << child->StartError();
        ASSERT_TRUE(child->WaitForFile(ready)) << "the child ended before it began with " << child->ExitCode();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * cycle.count() + 1000)));
        ASSERT_TRUE(child->Kill()) << "the child ended by itself with " << child->ExitCode();
#else
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) MoveForever(root, file);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * cycle.count() + 1000)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
#endif

        Protection::QuarantineManager manager;
        ASSERT_TRUE(manager.Initialize(Settings(root)));
        const auto items = manager.GetEntries();
        ASSERT_LE(items.size(), 1u);
        // A restore cut short leaves no deciphered copy beside the file once
        // the quarantine has been opened again.
        for (const auto& entry : fs::directory_iterator(file.parent_path())) {
            EXPECT_EQ(entry.path().filename(), file.filename()) << "left behind: " << entry.path();
        }
        const bool atPlace = fs::exists(file);
        if (atPlace) {
            EXPECT_EQ(Testing::ReadFileBytes(file), content);
        }
        ASSERT_TRUE(atPlace || items.size() == 1) << "the file is neither at its place nor in the quarantine";
        if (items.size() == 1) {
            // The item is whole: it comes back byte for byte (beside the
            // original when that is still there).
            const fs::path copy = root.Path() / "copy.exe";
            const auto r = manager.Restore(items[0].id, atPlace ? std::u16string(u"copy") : std::u16string(),
                                           atPlace ? copy : fs::path(), false);
            ASSERT_TRUE(r.success) << r.error;
            const fs::path back = atPlace ? copy : file;
            EXPECT_EQ(Testing::ReadFileBytes(back), content);
            if (atPlace) fs::remove(copy);
        }
        (atPlace && items.size() == 1 ? both : atPlace ? placeOnly : quarantineOnly)++;
    }
    // The kills landed in both halves of the cycle.
    EXPECT_GT(placeOnly + both, 0);
    EXPECT_GT(quarantineOnly, 0);
    std::cout << "killed at place only " << placeOnly << ", quarantine only " << quarantineOnly
              << ", both " << both << "\n";
}

}  // namespace
}  // namespace Halvo
