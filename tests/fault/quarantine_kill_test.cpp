// A process killed at random moments while it quarantines and restores a
// file: after every kill the file is whole at its place or whole in the
// quarantine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "protection/quarantine_manager.h"
#include "support/machine_root.h"

namespace Halvo {
namespace {

namespace fs = std::filesystem;

Infra::QuarantineSettings Settings() {
    Infra::QuarantineSettings s;
    s.quarantinePath = u"C:\\Q";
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

// Quarantines and restores `file` until killed.
[[noreturn]] void MoveForever(const fs::path& file) {
    Protection::QuarantineManager manager;
    if (!manager.Initialize(Settings())) _exit(3);
    for (;;) {
        const auto q = manager.Quarantine(Platform::NativeToWide(file), file, true, nullptr);
        if (!q.success) _exit(4);
        if (!manager.Restore(q.entry.id, u"", {}, false).success) _exit(5);
    }
}

TEST(QuarantineKillTest, EveryKillLeavesTheFileWholeSomewhere) {
    Testing::MachineRoot root;
    const std::string content = Content();
    const fs::path file = root.WriteFile(u"C:\\files\\victim.exe", content);
    // The kills are spread over a few cycles, however fast this build runs.
    std::chrono::microseconds cycle{};
    {
        Protection::QuarantineManager manager;
        ASSERT_TRUE(manager.Initialize(Settings()));
        const auto start = std::chrono::steady_clock::now();
        const auto q = manager.Quarantine(Platform::NativeToWide(file), file, true, nullptr);
        ASSERT_TRUE(q.success) << q.error;
        ASSERT_TRUE(manager.Restore(q.entry.id, u"", {}, false).success);
        cycle = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    std::mt19937 rng(42);
    int placeOnly = 0, quarantineOnly = 0, both = 0;
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) MoveForever(file);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * cycle.count() + 1000)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

        Protection::QuarantineManager manager;
        ASSERT_TRUE(manager.Initialize(Settings()));
        const auto items = manager.GetEntries();
        ASSERT_LE(items.size(), 1u);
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
