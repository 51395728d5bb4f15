#include "protection/quarantine_manager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;

Infra::QuarantineSettings Settings(std::u16string path) {
    Infra::QuarantineSettings s;
    s.quarantinePath = std::move(path);
    s.maxQuarantineSize = 1024;
    s.autoDeleteDays = 30;
    return s;
}

class QuarantineManagerTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    QuarantineManager manager_;
};

TEST_F(QuarantineManagerTest, DefaultFolderIsCreatedWithItsParentsOnACleanMachine) {
    ASSERT_TRUE(manager_.Initialize(Settings(u"C:\\ProgramData\\Halvo\\Quarantine")));
    EXPECT_TRUE(fs::is_directory(root_.Path() / "drive_c" / "ProgramData" / "Halvo" / "Quarantine"));
    EXPECT_EQ(manager_.QuarantinePath(), u"C:\\ProgramData\\Halvo\\Quarantine");
    EXPECT_TRUE(manager_.GetEntries().empty());
}

TEST_F(QuarantineManagerTest, ExistingFolderKeepsItsContent) {
    const fs::path kept = root_.WriteFile(u"C:\\Q\\held.bin", "content");
    ASSERT_TRUE(manager_.Initialize(Settings(u"C:\\Q")));
    EXPECT_EQ(Testing::ReadFileBytes(kept), "content");
}

TEST_F(QuarantineManagerTest, SecondInitializeIgnoresItsSettings) {
    ASSERT_TRUE(manager_.Initialize(Settings(u"C:\\First")));
    EXPECT_TRUE(manager_.Initialize(Settings(u"C:\\Second")));
    EXPECT_FALSE(fs::exists(root_.Native(u"C:\\Second")));
    EXPECT_EQ(manager_.QuarantinePath(), u"C:\\First");
}

TEST_F(QuarantineManagerTest, FoldersThatCannotBeCreatedFailAndALaterGoodPathWorks) {
    root_.WriteFile(u"C:\\file.txt", "x");
    for (std::u16string path : {u"", u"\\\\server\\share\\Q", u"C:relative", u"C:\\file.txt",
                                u"C:\\file.txt\\Q"}) {
        QuarantineManager manager;
        EXPECT_FALSE(manager.Initialize(Settings(path))) << std::string(path.begin(), path.end());
        EXPECT_EQ(manager.QuarantinePath(), path);
        // Not initialised: a retry with a usable path succeeds.
        EXPECT_TRUE(manager.Initialize(Settings(u"C:\\Good")));
        EXPECT_EQ(manager.QuarantinePath(), u"C:\\Good");
    }
}

TEST_F(QuarantineManagerTest, AccessDeniedFailsForAnUnprivilegedUser) {
    root_.MakeFolder(u"C:\\ProgramData");  // 0755, owned by the test's user
    if (geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        QuarantineManager manager;
        _exit(manager.Initialize(Settings(u"C:\\ProgramData\\Halvo\\Quarantine")) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created as nobody, 3: could not drop privileges";
    EXPECT_FALSE(fs::exists(root_.Native(u"C:\\ProgramData\\Halvo")));
}

}  // namespace
}  // namespace Halvo::Protection
