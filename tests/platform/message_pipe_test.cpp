/*
 * Runs the message pipe's server and client against each other over a Unix socket below a
 * temporary machine root. A server has to listen before a client can connect; the usual order
 * after that is wait, read, answer and disconnect. Where both ends would block, the server side
 * runs in a std::async task while the test body plays the client. Calls report through
 * std::error_code, so a false value means success, and the tests pin the exact errc for timeouts,
 * hang-ups, wakes and refused names.
 */
#include "platform/message_pipe.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::u16string_view kName = u"\\\\.\\pipe\\TestPipe";

class MessagePipeTest : public ::testing::Test {
protected:
    // Must stay the first member: folder_ and then socket_ are initialised from it, and members
    // are initialised in declaration order.
    Testing::MachineRoot root_;
    std::filesystem::path folder_ = root_.Path() / "pipe";
    std::filesystem::path socket_ = folder_ / "TestPipe";

    static std::filesystem::perms Mode(const std::filesystem::path& p) {
        return std::filesystem::symlink_status(p).permissions();
    }

    // One client's whole exchange; the answer, or the error of its last step.
    static std::string Exchange(std::string_view request, std::error_code& ec) {
        MessagePipeClient client;
        std::string answer;
        ec = client.Connect(kName);
        // Each step runs only if the one before succeeded, so a later call cannot overwrite the
        // first failure in ec.
        if (!ec) ec = client.Send(request);
        if (!ec) ec = client.Receive(answer, 5s);
        return answer;
    }
};

TEST_F(MessagePipeTest, ListenKeepsTheFolderAndSocketPrivateAndHoldsTheLock) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    EXPECT_TRUE(server.IsListening());
    EXPECT_EQ(Mode(folder_), std::filesystem::perms::owner_all);
    EXPECT_EQ(Mode(socket_), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::symlink_status(socket_).type(), std::filesystem::file_type::socket);
    EXPECT_TRUE(std::filesystem::exists(folder_ / "TestPipe.lock"));

    server.Close();
    EXPECT_FALSE(server.IsListening());
    // For a missing path symlink_status reports not_found instead of throwing. It does not follow
    // links, so even a dangling link left here would count as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_)));
}

TEST_F(MessagePipeTest, ASecondServerNeverTakesOverALiveOne) {
    MessagePipeServer first;
    ASSERT_FALSE(first.Listen(kName));
    MessagePipeServer second;
    EXPECT_EQ(second.Listen(kName), std::errc::device_or_resource_busy);
    // The live server's socket is untouched and still reachable.
    MessagePipeClient client;
    EXPECT_FALSE(client.Connect(kName));

    first.Close();
    EXPECT_FALSE(second.Listen(kName));
}

TEST_F(MessagePipeTest, ASocketLeftByAGoneServerIsReplaced) {
    std::filesystem::create_directories(folder_);
    // A bound socket closed without unlinking: what a killed server leaves.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    MessagePipeClient client;
    // The file is there but nobody listens behind it, so the error differs from the
    // no_such_file_or_directory that a missing socket gives.
    EXPECT_EQ(client.Connect(kName), std::errc::connection_refused);

    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    EXPECT_FALSE(client.Connect(kName));
}

TEST_F(MessagePipeTest, SomethingElseUnderTheSocketNameIsLeftAlone) {
    std::filesystem::create_directories(folder_);
    // The temporary stream ends with this statement, which flushes and closes the file before
    // Listen meets it.
    std::ofstream(socket_) << "keep me";
    MessagePipeServer server;
    EXPECT_EQ(server.Listen(kName), std::errc::file_exists);
    EXPECT_EQ(Testing::ReadFileBytes(socket_), "keep me");
}

TEST_F(MessagePipeTest, NamesWithoutAPlaceOrTooLongAreRefused) {
    MessagePipeServer server;
    EXPECT_EQ(server.Listen(u"\\\\server\\share\\pipe"), std::errc::invalid_argument);
    // A Linux socket address holds 108 bytes of path, so 200 characters overflow it under any
    // root. A single file name may commonly have 255 bytes, so it is the address that is too
    // small, not the file system.
    const std::u16string longName = u"\\\\.\\pipe\\" + std::u16string(200, u'n');
    EXPECT_EQ(server.Listen(longName), std::errc::filename_too_long);
    MessagePipeClient client;
    EXPECT_EQ(client.Connect(kName), std::errc::no_such_file_or_directory);
}

TEST_F(MessagePipeTest, MessagesKeepTheirBoundaries) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    // Large enough to need a wider send buffer than the default.
    const std::string bigAnswer(300'000, 'r');
    // The server needs its own thread because each end waits for the other. Capturing by reference
    // works because the future is declared after server and bigAnswer, and its destructor waits
    // for the task before they go away.
    auto served = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        for (int i = 0; i < 3; ++i) {
            if (server.WaitForClient()) break;
            // The size is part of the test: the first request fills all sixteen bytes, the second
            // has seventeen and cannot fit.
            char buffer[16];
            std::size_t length = 0;
            const auto ec = server.ReadMessage(buffer, length, 5s);
            got.push_back(ec ? "error " + ec.message() : std::string(buffer, length));
            if (!ec) {
                EXPECT_FALSE(server.WriteMessage(length == 0 ? bigAnswer : "re:" + got.back()));
            }
            // Reached after a failed read too; this is what the sender of the overlong request
            // sees as connection_aborted.
            server.Disconnect();
        }
        return got;
    });

    std::error_code ec;
    EXPECT_EQ(Exchange("sixteen bytes!!!", ec), "re:sixteen bytes!!!");
    EXPECT_FALSE(ec);
    // One byte more than the buffer: read as a failure, not answered.
    Exchange("seventeen bytes!!", ec);
    EXPECT_EQ(ec, std::errc::connection_aborted);
    // An empty message is a message; its answer arrives whole although the
    // server disconnects right after sending it.
    EXPECT_EQ(Exchange("", ec), bigAnswer);
    EXPECT_FALSE(ec);

    const auto got = served.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "sixteen bytes!!!");
    EXPECT_EQ(got[1], "error " + std::make_error_code(std::errc::message_size).message());
    EXPECT_EQ(got[2], "");
}

TEST_F(MessagePipeTest, ReadEndsOnTimeoutOnHangUpAndOnWake) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    char buffer[64];
    std::size_t length = 0;

    MessagePipeClient silent;
    ASSERT_FALSE(silent.Connect(kName));
    ASSERT_FALSE(server.WaitForClient());
    const auto start = Clock::now();
    EXPECT_EQ(server.ReadMessage(buffer, length, 200ms), std::errc::timed_out);
    EXPECT_GE(Clock::now() - start, 200ms);

    silent.Close();
    // There is no new WaitForClient before this read: the timeout above left the client connected,
    // so its hang-up can still be noticed.
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::connection_aborted);

    MessagePipeClient another;
    ASSERT_FALSE(another.Connect(kName));
    ASSERT_FALSE(server.WaitForClient());
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        server.Wake();
    });
    EXPECT_EQ(server.ReadMessage(buffer, length, 30s), std::errc::operation_canceled);
    waker.join();
    // The wake stays set for every later wait until cleared.
    EXPECT_EQ(server.WaitForClient(), std::errc::operation_canceled);
    // Pause returns true when a wake cuts it short and false when its time runs out, as after
    // ClearWake below.
    EXPECT_TRUE(server.Pause(10s));
    server.ClearWake();
    EXPECT_FALSE(server.Pause(50ms));
}

TEST_F(MessagePipeTest, WakeEndsAWaitForAClient) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    auto waited = std::async(std::launch::async, [&] { return server.WaitForClient(); });
    std::this_thread::sleep_for(100ms);
    server.Wake();
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(waited.get(), std::errc::operation_canceled);
}

TEST_F(MessagePipeTest, ClientsOfAnotherUserAreDisconnectedUnanswered) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    // Let the other user reach the socket, so that only the credential check
    // stands in its way.
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    std::filesystem::permissions(socket_, std::filesystem::perms(0666));

    // Made before the fork, so that the child only copies bytes and never allocates memory, which
    // could block on a heap lock.
    const std::string path = socket_.string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent has other threads.
        const gid_t nobody = 65534;
        // The order matters: groups first, the user id last, because a process that has given up
        // root may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The server may already have refused and closed the connection.
        if (::send(fd, "intruder", 8, MSG_NOSIGNAL) != 8) ::_exit(0);
        char answer[64];
        const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
        ::_exit(n <= 0 ? 0 : 13);  // closed (or reset) without an answer
    }

    auto served = std::async(std::launch::async, [&] {
        char buffer[64];
        std::size_t length = 0;
        // WaitForClient is called once, so it must pass over the intruder by itself. If it
        // returned for that connection, the task would end with "error" or "intruder" and the
        // owner would find no one to answer.
        if (server.WaitForClient() || server.ReadMessage(buffer, length, 5s)) return std::string("error");
        server.WriteMessage("answer");
        return std::string(buffer, length);
    });
    int status = 0;
    // Reaping the child before the owner connects fixes the order: the intruder has already been
    // turned away when the second client arrives.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: cannot drop privileges, 11: cannot connect, 13: answered";

    // The wait went on; the server's own user is served.
    std::error_code ec;
    EXPECT_EQ(Exchange("owner", ec), "answer");
    EXPECT_EQ(served.get(), "owner");
}

}  // namespace
}  // namespace Halvo::Platform
