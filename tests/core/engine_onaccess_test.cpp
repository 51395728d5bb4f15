// On-access blocking on a file system of the test's own: a tmpfs mounted in a
// mount namespace private to this test process, so that the permission marks
// can never hold an open of any other program of the machine (the namespace,
// its mount and the marks go with the process, however it ends).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;

constexpr char kMarker[] = "ONACCESS-TEST-MARKER";

void Write(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The errno of an open (or 0) made by a child process, as another program's
// open would be.
int ChildOpenError(const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The errno of an exec made by a child process (0: it ran).
int ChildExecError(const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        char* const argv[] = {const_cast<char*>(file.c_str()), nullptr};
        ::execv(file.c_str(), argv);
        ::_exit(errno == 0 ? 255 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EngineOnAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "on-access blocking needs root";
        if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace here";
        // Mounts made from here on stay in this process's namespace.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "the mounts cannot be made private here";
        folder_ = root_.Path() / "guarded";
        fs::create_directories(folder_);
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64m") != 0) GTEST_SKIP() << "no tmpfs here";
        Testing::InstallDatabase(root_, {{"OnAccess.Test", kMarker}}, "1.0.0");
        ASSERT_TRUE(engine_.Initialize(u""));
        engine_.SetRealtimePaths({folder_.u16string()});
        engine_.SetOnAccessBlocking(true);
        ASSERT_TRUE(engine_.StartRealtimeProtection());
        if (!engine_.OnAccessBlocking()) {
            const auto lines = root_.LogMessages();
            const auto off = std::find_if(lines.begin(), lines.end(),
                                          [](const std::string& m) { return m.starts_with("On-access blocking is off"); });
            GTEST_SKIP() << (off != lines.end() ? *off : std::string("on-access blocking did not start"));
        }
    }
    void TearDown() override {
        engine_.Shutdown();
        if (!folder_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
    }

    size_t Logged(const std::string& message) const {
        const auto lines = root_.LogMessages();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
    }

    Testing::MachineRoot root_;
    Engine engine_;
    fs::path folder_;
};

TEST_F(EngineOnAccessTest, AnInfectedFileIsNeitherOpenedNorRunAndACleanOneIs) {
    const fs::path bad = folder_ / "bad.bin";
    const fs::path good = folder_ / "good.txt";
    Write(bad, std::string("....") + kMarker + "....");
    Write(good, "nothing to see\n");
    EXPECT_EQ(ChildOpenError(bad), EPERM);
    EXPECT_EQ(ChildOpenError(good), 0);
    EXPECT_EQ(Logged("Realtime threat blocked: " + bad.string() + " (OnAccess.Test)"), 1u);

    const fs::path script = folder_ / "run.sh";
    Write(script, std::string("#!/bin/sh\n# ") + kMarker + "\necho ran\n");
    ::chmod(script.c_str(), 0755);
    EXPECT_EQ(ChildExecError(script), EPERM);
    const fs::path cleanScript = folder_ / "clean.sh";
    Write(cleanScript, "#!/bin/sh\necho ran\n");
    ::chmod(cleanScript.c_str(), 0755);
    EXPECT_EQ(ChildExecError(cleanScript), 0);

    // Made clean again, it opens; made infected again right before the open,
    // it is judged on what it holds now.
    Write(bad, "clean now\n");
    EXPECT_EQ(ChildOpenError(bad), 0);
    Write(good, std::string("now ") + kMarker);
    EXPECT_EQ(ChildOpenError(good), EPERM);
}

// A mount below the watched folder is a mount of its own, which a mark on
// the folder's mount does not reach: one added after the start is marked
// once it appears, one there at the start from the start.
TEST_F(EngineOnAccessTest, MountsBelowTheFolderAreGuardedToo) {
    const fs::path inner = folder_ / "inner";
    fs::create_directories(inner);
    ASSERT_EQ(::mount("tmpfs", inner.c_str(), "tmpfs", 0, "size=8m"), 0);
    const fs::path bad = inner / "bad.bin";
    Write(bad, std::string("....") + kMarker + "....");
    Write(inner / "good.txt", "nothing to see\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ChildOpenError(bad) != EPERM && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ChildOpenError(bad), EPERM);
    EXPECT_EQ(ChildOpenError(inner / "good.txt"), 0);
    EXPECT_EQ(Logged("On-access blocking covers the new mount " + inner.string()), 1u);
    EXPECT_TRUE(engine_.Warnings().empty() || engine_.Warnings().front().find("On-access") == std::string::npos);

    engine_.StopRealtimeProtection();
    ASSERT_TRUE(engine_.StartRealtimeProtection());
    ASSERT_TRUE(engine_.OnAccessBlocking());
    EXPECT_EQ(ChildOpenError(bad), EPERM);
    ::umount2(inner.c_str(), MNT_DETACH);
}

TEST_F(EngineOnAccessTest, TheEnginesOwnScansOfTheFolderDoNotWaitOnThemselves) {
    for (int i = 0; i < 20; ++i) Write(folder_ / ("f" + std::to_string(i) + ".exe"), i == 7 ? kMarker : "clean");
    const auto start = std::chrono::steady_clock::now();
    const auto result = engine_.ScanDirectory(folder_.u16string(), true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.threatsFound, 1u);
}

TEST_F(EngineOnAccessTest, ManyProcessesOpeningCleanFilesAllComplete) {
    for (int i = 0; i < 100; ++i) Write(folder_ / ("c" + std::to_string(i)), "clean " + std::to_string(i));
    std::vector<pid_t> children;
    for (int p = 0; p < 8; ++p) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int n = 0; n < 10000; ++n) {
                const std::string name = (folder_ / ("c" + std::to_string(n % 100))).string();
                const int fd = ::open(name.c_str(), O_RDONLY);
                if (fd < 0) ::_exit(1);
                ::close(fd);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
}  // namespace Halvo::Core
