/*
 * Checks how ReadStateFile and AppendFile treat whatever stands under a given name. The tests put
 * links, FIFOs, a socket and a folder where a regular file is expected and compare the error that
 * comes back. They also check what a refusal leaves behind: emptied content after a read, an
 * untouched link target after an append. Size limits are tested at their boundary, and in a child
 * process whose peak memory shows whether a huge file was read before it was refused.
 */
#include "platform/engine_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    fs::path Put(const std::string& name, const std::string& content) const {
        const fs::path p = root_.Path() / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

TEST_F(StateFileTest, ReadsOnlyARegularFileThatTheNameItselfIs) {
    const fs::path target = Put("target", "the target's content");
    fs::create_symlink(target, root_.Path() / "link");
    // The target does not exist, yet the expected error is the one for links, not the one for
    // missing files: the link itself is judged, not where it leads.
    fs::create_symlink(root_.Path() / "missing", root_.Path() / "dangling");
    // Reading through this link would never come to an end of file.
    fs::create_symlink("/dev/zero", root_.Path() / "endless");
    ASSERT_EQ(::mkfifo((root_.Path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(root_.Path() / "folder");
    {
        // A socket in a file's place.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (root_.Path() / "socket").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // Binding creates the socket's name in the folder, and the name remains after the
        // descriptor is closed, so the read below meets it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    struct Case {
        const char* name;
        std::errc error;
    } cases[] = {
        {"link", std::errc::too_many_symbolic_link_levels},
        {"dangling", std::errc::too_many_symbolic_link_levels},
        {"endless", std::errc::too_many_symbolic_link_levels},
        {"fifo", std::errc::operation_not_supported},  // returns at once: no writer is waited for
        {"socket", std::errc::operation_not_supported},
        {"folder", std::errc::is_a_directory},
        {"missing", std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        // Filled beforehand, so an empty string afterwards proves that the failed read cleared it.
        std::string content = "left over";
        EXPECT_EQ(ReadStateFile(root_.Path() / c.name, 1 << 20, content), c.error) << c.name;
        EXPECT_TRUE(content.empty()) << c.name;
    }
    std::string content;
    EXPECT_FALSE(ReadStateFile(target, 1 << 20, content));
    EXPECT_EQ(content, "the target's content");
}

TEST_F(StateFileTest, AFileLargerThanTheLimitIsNotKept) {
    const fs::path p = Put("big", std::string(100, 'x'));
    std::string content;
    EXPECT_FALSE(ReadStateFile(p, 100, content));
    EXPECT_EQ(content.size(), 100u);
    // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99. The string still
    // holds the 100 bytes of the earlier call, so the next check shows they are dropped.
    EXPECT_EQ(ReadStateFile(p, 99, content), std::errc::file_too_large);
    EXPECT_TRUE(content.empty());
    EXPECT_EQ(StateFileErrorText(std::make_error_code(std::errc::file_too_large)),
              "is larger than the engine reads");
}

#if !defined(_WIN32)
TEST_F(StateFileTest, AFileLargerThanTheLimitIsRefusedByItsSizeBeforeItIsRead) {
    // 4 GiB of holes under a limit of 1 GiB: reading up to the limit before
    // refusing would take a gigabyte of memory. Measured in a child of its
    // own, whose peak is its own.
    const fs::path p = root_.Path() / "huge";
    {
        std::ofstream(p).put('x');
    }
    // Extends the one-byte file to 4 GiB without writing data, so it takes almost no disk space
    // where the file system supports holes.
    fs::resize_file(p, std::uintmax_t{4} << 30);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string content;
        // The child reports through its exit status and leaves with _exit, so it runs neither the
        // remaining tests nor the exit handlers inherited from the parent.
        if (ReadStateFile(p, std::size_t{1} << 30, content) != std::errc::file_too_large) _exit(2);
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        // 128 * 1024 KiB is 128 MiB, far below the 1 GiB that reading up to the limit would take.
        _exit(usage.ru_maxrss < 128 * 1024 ? 0 : 1);  // KiB
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, for instance when the system ran out of memory; there is
    // no exit status to look at then.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read before it was refused, 2: not refused as too large";
}
#endif

TEST_F(StateFileTest, AppendingCreatesOrExtendsARegularFileAndNeverWritesThroughALink) {
    const fs::path log = root_.Path() / "halvo.log";
    {
        AppendFile file;
        ASSERT_FALSE(file.Open(log));
        EXPECT_FALSE(file.Append("one\n"));
    }
    {
        // The first file object is gone by now, so this opens an existing log. The content checked
        // below shows that opening neither truncates it nor writes over its start.
        AppendFile file;
        ASSERT_FALSE(file.Open(log));
        EXPECT_FALSE(file.Append("two\n"));
    }
    EXPECT_EQ(Testing::ReadFileBytes(log), "one\ntwo\n");

    const fs::path elsewhere = Put("elsewhere", "not the engine's\n");
    fs::create_symlink(elsewhere, root_.Path() / "linked.log");
    // Creating a file through this link would make new-file appear; the last check of the test
    // makes sure it does not.
    fs::create_symlink(root_.Path() / "new-file", root_.Path() / "dangling.log");
    ASSERT_EQ(::mkfifo((root_.Path() / "fifo.log").c_str(), 0600), 0);
    // A reader on the FIFO: opening it for writing would succeed.
    const int reader = ::open((root_.Path() / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct Case {
        const char* name;
        std::errc error;
    } cases[] = {
        {"linked.log", std::errc::too_many_symbolic_link_levels},
        {"dangling.log", std::errc::too_many_symbolic_link_levels},
        {"fifo.log", std::errc::operation_not_supported},
    };
    for (const Case& c : cases) {
        AppendFile file;
        EXPECT_EQ(file.Open(root_.Path() / c.name), c.error) << c.name;
        EXPECT_FALSE(file.IsOpen());
        // After a failed Open, Append must report an error rather than drop the text silently.
        EXPECT_TRUE(file.Append("forged\n")) << c.name;
    }
    char buffer[16];
    // Zero means no writer has the FIFO open and -1 that nothing is waiting; a positive count
    // would mean that text got through.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
    EXPECT_EQ(Testing::ReadFileBytes(elsewhere), "not the engine's\n");
    EXPECT_FALSE(fs::exists(root_.Path() / "new-file"));
}

}  // namespace
}  // namespace Halvo::Platform
