/*
 * Drives a pipe server and its client through whole conversations over a Unix socket, and checks
 * who may take part as well as what arrives. Listen accepts only a private folder of its own user;
 * once it succeeds, clients can connect even before the server waits for them, and reading,
 * answering and disconnecting follow. Tests with a second user fork a child that drops to another
 * user id and plays the stranger, as client or as server, telling the parent how it went through
 * its exit code or a pipe. Where the server would block the test, it runs in a std::async task.
 */
#include "platform/pipe_server.h"
#include "platform/pipe_client.h"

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
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"

namespace Halvo::Platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The last part must equal the file name in socket_, since several tests bind, inspect or replace
// that file directly while the classes only get this name.
constexpr std::u16string_view kName = u"\\\\.\\pipe\\TestPipe";

class MessagePipeTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::filesystem::path folder_ = root_.Path() / "pipe";
    std::filesystem::path socket_ = folder_ / "TestPipe";

    // The pipe folder as a server of this user made it.
    void MakeFolder() const {
        std::filesystem::create_directories(folder_);
        // A new directory's mode depends on the umask and is commonly 0755, which Listen refuses.
        // Setting it explicitly lets the tests get past the folder check to the case they are
        // about.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    }

    static std::filesystem::perms Mode(const std::filesystem::path& p) {
        // Reads the entry's own mode without following a link, so a link could not pass for its
        // target.
        return std::filesystem::symlink_status(p).permissions();
    }

    // One client's whole exchange; the answer, or the error of its last step.
    static std::string Exchange(std::string_view request, std::error_code& ec) {
        MessagePipeClient client;
        std::string answer;
        ec = client.Connect(kName);
        // Once a step fails the remaining ones are skipped, which leaves that step's error in ec.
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
    // Looked for only while the server listens; after Close the test requires the socket to be
    // gone but says nothing about the lock file.
    EXPECT_TRUE(std::filesystem::exists(folder_ / "TestPipe.lock"));

    server.Close();
    EXPECT_FALSE(server.IsListening());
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
    // The same object that was refused above tries again, so a failed Listen must leave the server
    // fit for another attempt.
    EXPECT_FALSE(second.Listen(kName));
}

TEST_F(MessagePipeTest, ASocketLeftByAGoneServerIsReplaced) {
    MakeFolder();
    // A bound socket closed without unlinking: what a killed server leaves.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    MessagePipeClient client;
    EXPECT_EQ(client.Connect(kName), std::errc::connection_refused);

    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    // Reuses the client whose first Connect was refused: a failed attempt must not spoil the
    // object.
    EXPECT_FALSE(client.Connect(kName));
}

TEST_F(MessagePipeTest, SomethingElseUnderTheSocketNameIsLeftAlone) {
    MakeFolder();
    std::ofstream(socket_) << "keep me";
    MessagePipeServer server;
    // A regular file gets an error of its own, distinct from the device_or_resource_busy of a live
    // server, and keeps its content.
    EXPECT_EQ(server.Listen(kName), std::errc::file_exists);
    EXPECT_EQ(Testing::ReadFileBytes(socket_), "keep me");
}

TEST_F(MessagePipeTest, AFolderThatIsNotPrivateIsRefusedAndLeftAsItIs) {
    namespace fs = std::filesystem;
    // Private and owned by this user, so in the link case the link itself is the only ground for
    // refusal.
    const fs::path elsewhere = root_.Path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    // For the link case mode is neither applied nor compared, because the target got its
    // permissions above.
    struct Case {
        const char* what;
        fs::perms mode;
        bool link;
        bool otherOwner;
    } cases[] = {
        {"open to everyone, as /tmp", fs::perms(01777), false, false},
        {"readable by others", fs::perms(0755), false, false},
        {"a link to a private folder", fs::perms(0700), true, false},
        {"another user's", fs::perms(0700), false, true},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left. For a link, remove_all deletes the link and not its
        // target, so elsewhere survives.
        fs::remove_all(folder_);
        if (c.link) {
            fs::create_directory_symlink(elsewhere, folder_);
        } else {
            fs::create_directory(folder_);
            // Set after creation because the umask would strip bits such as those of 01777 from a
            // new directory.
            fs::permissions(folder_, c.mode);
        }
        if (c.otherOwner) {
            if (::geteuid() != 0) continue;  // only root can give a folder away
            ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
        }
        MessagePipeServer server;
        // The link leads to a real directory and still gives not_a_directory, which shows that it
        // is not followed.
        EXPECT_EQ(server.Listen(kName), c.link ? std::errc::not_a_directory : std::errc::operation_not_permitted)
            << c.what;
        EXPECT_FALSE(server.IsListening());
        // Nothing was made in it, nor was it changed.
        EXPECT_TRUE(fs::is_empty(folder_)) << c.what;
        if (!c.link) {
            // Skipped for the link, where Mode would report the bits of the link and not of a
            // folder.
            EXPECT_EQ(Mode(folder_), c.mode) << c.what;
        }
    }
}

TEST_F(MessagePipeTest, AClientRefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    // The impostor's own private folder, in a place the client looks.
    std::filesystem::create_directory(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    // Lets the child, once it is another user, pass through the root to reach its folder.
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    ASSERT_EQ(::chown(folder_.c_str(), 65534, 65534), 0);
    // Keeps the client from connecting before the impostor listens, which would fail for the wrong
    // reason.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        // The user id goes last, because without root the process could no longer change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(10);
        MessagePipeServer impostor;
        if (impostor.Listen(kName)) ::_exit(11);
        (void)!::write(ready[1], "r", 1);
        char buffer[64];
        std::size_t length = 0;
        // Answers whoever comes, as a server in the engine's place would.
        if (!impostor.WaitForClient() && !impostor.ReadMessage(buffer, length, 5s))
            (void)impostor.WriteMessage(R"({"infected":false,"success":true})");
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child exits before writing, read returns 0 and the test fails instead of hanging.
    // That works only because the parent has closed its own copy of the write end above.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the impostor could not listen";
    ::close(ready[0]);

    MessagePipeClient client;
    // The impostor is listening and ready to answer, so this error can only concern who it is; a
    // socket without a listener would give connection_refused.
    EXPECT_EQ(client.Connect(kName, 5s), std::errc::operation_not_permitted);
    // The refusal must also leave the client unconnected, so that no request gets through to the
    // impostor.
    EXPECT_EQ(client.Send("{}"), std::errc::not_connected);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST_F(MessagePipeTest, ConnectingToAServerThatTakesNoConnectionTimesOut) {
    MakeFolder();
    // A listener with no room in its backlog that never accepts.
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // These clients have to stay alive for the whole test, since each one that got in holds a
    // place in the queue. Even with a backlog of 0, Linux lets a connection wait, so the first
    // Connect may succeed.
    std::vector<MessagePipeClient> queued(4);
    std::error_code ec;
    // Stops at the first client that fails, leaving its error in ec. If all four got in, ec would
    // be clear and the check below would fail.
    for (auto& c : queued)
        if ((ec = c.Connect(kName, 300ms))) break;
    EXPECT_EQ(ec, std::errc::timed_out) << "the backlog never filled";
    const auto start = Clock::now();
    MessagePipeClient late;
    EXPECT_EQ(late.Connect(kName, 300ms), std::errc::timed_out);
    // A wide margin over the 300 ms limit, meant to catch a Connect that blocks and not to measure
    // the timeout.
    EXPECT_LT(Clock::now() - start, 10s);
    ::close(listener);
}

TEST_F(MessagePipeTest, NamesWithoutAPlaceOrTooLongAreRefused) {
    MessagePipeServer server;
    EXPECT_EQ(server.Listen(u"\\\\server\\share\\pipe"), std::errc::invalid_argument);
    // Too long for the 108 bytes of a Linux socket address, though still within the usual 255 for
    // a file name.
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
    auto served = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        // Three rounds for the three exchanges below; with fewer, the last client would find no
        // one to serve it.
        for (int i = 0; i < 3; ++i) {
            if (server.WaitForClient()) break;
            char buffer[16];
            std::size_t length = 0;
            const auto ec = server.ReadMessage(buffer, length, 5s);
            // The string is built from length because a sixteen-byte message fills the buffer and
            // leaves no room for a terminator.
            got.push_back(ec ? "error " + ec.message() : std::string(buffer, length));
            if (!ec) {
                // Uses what was just stored: "sixteen bytes!!!" is answered with "re:sixteen
                // bytes!!!", and the empty message with the large answer.
                EXPECT_FALSE(server.WriteMessage(length == 0 ? bigAnswer : "re:" + got.back()));
            }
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
    // The expected text is made from the same errc, so the comparison does not depend on the
    // library's wording.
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
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(Clock::now() - start, 200ms);

    silent.Close();
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::connection_aborted);

    MessagePipeClient another;
    ASSERT_FALSE(another.Connect(kName));
    // Disconnect was not called after the hang-up, so WaitForClient must move on from the lost
    // client by itself.
    ASSERT_FALSE(server.WaitForClient());
    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        server.Wake();
    });
    // The limit is far beyond the waker's 100 ms, so a lost wake would show up as timed_out.
    EXPECT_EQ(server.ReadMessage(buffer, length, 30s), std::errc::operation_canceled);
    waker.join();
    // The wake stays set for every later wait until cleared.
    EXPECT_EQ(server.WaitForClient(), std::errc::operation_canceled);
    EXPECT_TRUE(server.Pause(10s));
    server.ClearWake();
    EXPECT_FALSE(server.Pause(50ms));
}

TEST_F(MessagePipeTest, WakeEndsAWaitForAClient) {
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    auto waited = std::async(std::launch::async, [&] { return server.WaitForClient(); });
    // Gives the task time to block, so that Wake normally meets a wait already under way.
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
    // Opened only after Listen, which insists on a private folder and makes the socket private.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    std::filesystem::permissions(socket_, std::filesystem::perms(0666));

    const std::string path = socket_.string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the parent has other threads.
        const gid_t nobody = 65534;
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
        // Called once, so the intruder has to be dropped inside WaitForClient; if it came through,
        // the result would not be "owner".
        if (server.WaitForClient() || server.ReadMessage(buffer, length, 5s)) return std::string("error");
        // The client has gone by now; what it was sent is not the question.
        (void)server.WriteMessage("answer");
        return std::string(buffer, length);
    });
    int status = 0;
    // The child has finished before the owner connects, so the two clients cannot arrive in the
    // other order.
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
