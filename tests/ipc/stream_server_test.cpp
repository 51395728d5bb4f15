// The stream server over real local sockets, with handlers of the test's
// own: streams arrive whole, limits and time-outs hold, one client never
// holds up another, sessions, passed descriptors and socket access.
#include "ipc/stream_server.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/machine_root.h"
#include "support/unprivileged.h"

namespace Halvo::Ipc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Runs a real server on a local socket and talks to it with a small blocking client, comparing
// reply bytes and what reached the scan. The fixture's handlers decide by simple marks, a path
// ending in "bad" or the bytes "EVIL", and record the content they were given. They run while the
// test's own thread waits on its socket, so the record is guarded by a lock and the counters are
// atomic. A test starts the server before it connects, and the server is stopped before the
// members its handlers use are destroyed. Address parsing is tested at the end without a server.
std::string Chunk(std::string_view data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           std::string(data);
}

// A plain client socket of the test, as any program would open one.
class Client {
public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the field leaves the last byte zero from the
        // initialisation above, so the path stays terminated; a longer path would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Saved at once because later system calls may overwrite errno.
        error_ = connected_ ? 0 : errno;
        // Limits each single receive, not the whole exchange, so a server that never answers fails
        // the test instead of hanging it.
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    int Error() const { return error_; }
    int Fd() const { return fd_; }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // connection closed by the server into an error return; otherwise SIGPIPE could end
            // the test process.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes (or 10 s pass).
    std::string ReadAll() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // Zero means the server closed; a negative value is a time-out or an error. All of
            // them return what has arrived so far, so a caller that must tell them apart has to
            // look at the elapsed time.
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Up to `count` bytes, what arrives first.
    std::string ReadSome() {
        char buffer[4096];
        // A single receive suits a session, where the connection stays open after a reply and
        // reading to the end would wait for the time-out.
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    int error_ = 0;
};

class StreamServerTest : public ::testing::Test {
protected:
    // Parses the address, listens and only then starts serving, so a client can connect as soon as
    // this returns. A failed ASSERT leaves only this helper, not the test that called it.
    void StartServer(StreamServerSettings settings, Platform::LocalSocketAccess access = {"", 0600}) {
        StreamHandlers h;
        h.scanPath = [this](std::string_view path, ScanMode) {
            StreamScanReport r;
            // The verdict depends on the path's text alone and the disk is not touched: "/bad"
            // reports "/bad/x".
            if (path.ends_with("bad")) r.threats.emplace_back(std::string(path) + "/x", "Test.Threat");
            return r;
        };
        h.scanBytes = [this](std::string_view content, std::string_view name) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // The content is a view, so it is copied here to be compared after the handler has
                // returned.
                received_.emplace_back(content);
            }
            StreamScanReport r;
            if (content.find("EVIL") != std::string_view::npos) r.threats.emplace_back(std::string(name), "Test.Evil");
            return r;
        };
        h.version = [] { return std::string("Test 1/2"); };
        h.reload = [this] { reloads_++; };
        h.shutdown = [this] { shutdowns_++; };
        server_ = std::make_unique<StreamServer>(settings, std::move(h));
        Platform::StreamAddress address;
        std::string why;
        ASSERT_TRUE(Platform::ParseStreamAddress("unix:" + socket_.string(), address, why)) << why;
        // Listen returns an error value that is false on success; the reason is in the text.
        ASSERT_FALSE(server_->Listen(address, access, why)) << why;
        server_->Start();
    }
    void TearDown() override {
        // The lock, the record and the counters are declared after the server and so destroyed
        // before it; stopping here keeps the handlers from using them by then. Some tests have
        // already called Stop themselves.
        if (server_) server_->Stop();
    }
    std::string Ask(std::string_view request) {
        Client c(socket_);
        EXPECT_TRUE(c.Connected()) << std::strerror(c.Error());
        c.Send(request);
        // Reads until the connection ends, so a reply that comes back promptly also shows that the
        // server closed after it.
        return c.ReadAll();
    }

    Testing::MachineRoot root_;
    // Built from the root's path, so the root must stay declared before it.
    std::filesystem::path socket_ = root_.Path() / "scan.sock";
    std::unique_ptr<StreamServer> server_;
    std::mutex lock_;
    // Hold the lock to read this as well as to add to it.
    std::vector<std::string> received_;
    std::atomic<int> reloads_{0};
    std::atomic<int> shutdowns_{0};
};

TEST_F(StreamServerTest, AnswersEachCommandInItsFramingAndClosesAfterIt) {
    StartServer({});
    EXPECT_EQ(Ask("zPING\0"s), "PONG\0"s);
    EXPECT_EQ(Ask("PING"), "PONG\n");
    EXPECT_EQ(Ask("nVERSION\n"), "Test 1/2\n");
    EXPECT_EQ(Ask("zSCAN /ok\0"s), "/ok: OK\0"s);
    EXPECT_EQ(Ask("nCONTSCAN /bad\n"), "/bad/x: Test.Threat FOUND\n");
    EXPECT_EQ(Ask("zNOPE\0"s), "UNKNOWN COMMAND\0"s);
    EXPECT_EQ(Ask("nRELOAD\n"), "RELOADING\n");
    // The reload runs once the reply is out.
    for (int i = 0; i < 200 && reloads_ == 0; ++i) std::this_thread::sleep_for(10ms);
    // The wait above gives up after 200 x 10 ms = 2 s, so a reload that never ran shows here as 0.
    EXPECT_EQ(reloads_.load(), 1);
    const std::string stats = Ask("zSTATS\0"s);
    EXPECT_TRUE(stats.starts_with("POOLS: 1\n")) << stats;
    EXPECT_TRUE(stats.ends_with("END\0"s)) << stats;
    // A whole command is answered though the client closed its sending end.
    Client halfClosed(socket_);
    halfClosed.Send("zPING\0"s);
    ::shutdown(halfClosed.Fd(), SHUT_WR);
    EXPECT_EQ(halfClosed.ReadAll(), "PONG\0"s);
}

TEST_F(StreamServerTest, InstreamHandsTheBytesToTheScanWholeWhateverTheChunks) {
    StartServer({});
    // The fixed seed gives the same content and the same chunk sizes on each run.
    std::mt19937 random(7);
    std::string content(1 << 20, '\0');
    for (char& ch : content) ch = static_cast<char>(random());
    // Chunks hold at most 100,000 bytes, so the mark cannot start before the eighth one and is
    // found only if later chunks are joined too.
    content.replace(700'000, 4, "EVIL");
    std::string wire = "zINSTREAM\0"s;
    for (std::size_t at = 0; at < content.size();) {
        // The size is 1 to 100,000 and never 0, since a zero length would end the stream early.
        // The minimum trims the last chunk to what is left.
        const std::size_t size = std::min<std::size_t>(content.size() - at, 1 + random() % 100'000);
        wire += Chunk(std::string_view(content).substr(at, size));
        at += size;
    }
    wire += Chunk("");
    Client c(socket_);
    // Sent in small writes, so that chunks and lengths are cut anywhere.
    for (std::size_t at = 0; at < wire.size(); at += 4093) ASSERT_TRUE(c.Send(std::string_view(wire).substr(at, 4093)));
    EXPECT_EQ(c.ReadAll(), "stream: Test.Evil FOUND\0"s);
    std::lock_guard<std::mutex> hold(lock_);
    ASSERT_EQ(received_.size(), 1u);
    // Compared as a plain truth value so that a failure does not print two megabytes of random
    // bytes.
    EXPECT_TRUE(received_[0] == content) << "the scanned bytes differ from those sent";
}

TEST_F(StreamServerTest, AStreamAboveTheLimitIsRefusedUnscanned) {
    StreamServerSettings settings;
    settings.maxStreamSize = 1000;
    StartServer(settings);
    // 600 + 401 = 1001, one byte above the limit; the next request sends exactly 1000 and is
    // scanned.
    EXPECT_EQ(Ask("zINSTREAM\0"s + Chunk(std::string(600, 'a')) + Chunk(std::string(401, 'b')) + Chunk("")),
              "INSTREAM size limit exceeded. ERROR\0"s);
    EXPECT_EQ(Ask("nINSTREAM\n" + Chunk(std::string(1000, 'a')) + Chunk("")), "stream: OK\n");
    std::lock_guard<std::mutex> hold(lock_);
    // Only the accepted stream reached the handler.
    EXPECT_EQ(received_.size(), 1u);
}

TEST_F(StreamServerTest, SilentAndStalledClientsHoldUpNoOneAndAreDroppedAtTheirTimeOut) {
    StreamServerSettings settings;
    // With a single worker, one client that occupied it while waiting would delay each ping below.
    settings.workers = 1;
    settings.idleTimeout = 1500ms;
    settings.commandTimeout = 1500ms;
    StartServer(settings);
    Client silent(socket_);
    Client halfCommand(socket_);
    halfCommand.Send("zSCAN /somewh");
    Client stalledStream(socket_);
    // The whole chunk is 4 + 3 = 7 bytes; six of them give the full length and "ab", so the server
    // is left waiting for one more byte.
    stalledStream.Send("zINSTREAM\0"s + Chunk("abc").substr(0, 6));
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 0; i < 20; ++i) more.push_back(std::make_unique<Client>(socket_));

    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Ask("zPING\0"s), "PONG\0"s);
    // One second is below the 1.5 s time-outs, so the pings cannot pass merely because the waiting
    // clients were dropped first.
    EXPECT_LT(Clock::now() - start, 1s) << "a waiting client delayed the others";

    // Each is let go at its time-out, unanswered.
    EXPECT_EQ(silent.ReadAll(), "");
    EXPECT_EQ(halfCommand.ReadAll(), "");
    EXPECT_EQ(stalledStream.ReadAll(), "");
    // Below the client's own 10 s receive time-out, so the empty replies above come from the
    // server closing.
    EXPECT_LT(Clock::now() - start, 5s);
    std::lock_guard<std::mutex> hold(lock_);
    EXPECT_TRUE(received_.empty());
}

TEST_F(StreamServerTest, StreamsAboveTheMemoryBudgetWaitTheirTurnAndAllComplete) {
    StreamServerSettings settings;
    // One stream of 9,000 bytes fits, two do not, and the first parts alone come to 4 x 6,000 =
    // 24,000.
    settings.bufferBudget = 10'000;
    StartServer(settings);
    // Each client has sent most of its stream before any ends: together they
    // hold more than the budget, and none may be left waiting for ever.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(socket_));
        clients.back()->Send("zINSTREAM\0"s + Chunk(std::string(6'000, 'a' + i)));
    }
    // Gives the server time to take in the first parts before any stream can end.
    std::this_thread::sleep_for(200ms);
    for (auto& c : clients) c->Send(Chunk(std::string(3'000, 'z')) + Chunk(""));
    // A stream left waiting would come back as an empty reply after the client's time-out.
    for (auto& c : clients) EXPECT_EQ(c->ReadAll(), "stream: OK\0"s);
    std::lock_guard<std::mutex> hold(lock_);
    ASSERT_EQ(received_.size(), 4u);
    for (const auto& content : received_) EXPECT_EQ(content.size(), 9'000u);
}

TEST_F(StreamServerTest, ClientsAboveTheCapAreLetGoAtOnce) {
    StreamServerSettings settings;
    settings.maxConnections = 2;
    StartServer(settings);
    auto first = std::make_unique<Client>(socket_);
    Client second(socket_);
    // A connect can succeed before the server has accepted it, so the pause lets both clients be
    // counted before the third arrives.
    std::this_thread::sleep_for(200ms);
    Client third(socket_);
    third.Send("zPING\0"s);
    EXPECT_EQ(third.ReadAll(), "");
    first.reset();
    // The freed place counts only once the server has noticed the close.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Ask("zPING\0"s), "PONG\0"s);
}

TEST_F(StreamServerTest, SessionRepliesAreNumberedAndForbiddenCommandsEndIt) {
    StartServer({});
    // One write carries the whole session. The number rises with each command, the stream's own
    // bytes sit between two commands, and END gets no reply.
    EXPECT_EQ(Ask("zIDSESSION\0zPING\0zINSTREAM\0"s + Chunk("EVIL") + Chunk("") + "zSCAN /ok\0zEND\0"s),
              "1: PONG\0"s + "2: stream: Test.Evil FOUND\0"s + "3: /ok: OK\0"s);
    // The refused command still uses number 2 and then closes the session, so the last ping stays
    // unanswered.
    EXPECT_EQ(Ask("nIDSESSION\nnPING\nnCONTSCAN /ok\nnPING\n"), "1: PONG\n2: Command invalid inside IDSESSION. ERROR\n");
    // A session's commands may come one at a time.
    Client c(socket_);
    c.Send("zIDSESSION\0zPING\0"s);
    EXPECT_EQ(c.ReadSome(), "1: PONG\0"s);
    c.Send("zVERSION\0"s);
    EXPECT_EQ(c.ReadSome(), "2: Test 1/2\0"s);
    c.Send("zEND\0"s);
    EXPECT_EQ(c.ReadAll(), "");
}

TEST_F(StreamServerTest, FildesScansThePassedFileAndRefusesOtherDescriptors) {
    StreamServerSettings settings;
    settings.maxStreamSize = 100;
    StartServer(settings);
    const auto file = root_.Path() / "passed.bin";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before it is opened below.
    std::ofstream(file, std::ios::binary) << "some EVIL bytes";
    // Longer than what is read, clean in its first part: not OK.
    const auto longFile = root_.Path() / "long.bin";
    std::ofstream(longFile, std::ios::binary) << std::string(101, 'a');
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    struct Case {
        int fd;
        std::string suffix;
    };
    const int fileFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int longFd = ::open(longFile.c_str(), O_RDONLY | O_CLOEXEC);
    for (const Case& c : {Case{fileFd, ": Test.Evil FOUND"}, Case{pipeEnds[0], ": not a regular file ERROR"},
                          Case{longFd, ": only the first 100 bytes were read (the stream size limit) ERROR"}}) {
        Client client(socket_);
        client.Send("zFILDES\0"s);
        // On a stream socket the descriptor has to travel with at least one byte of ordinary data.
        char dummy = 0;
        iovec io{&dummy, 1};
        // Aligned because the macros below treat the buffer as a cmsghdr. Its size includes the
        // padding, while cmsg_len further down leaves out the padding at the end.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &c.fd, sizeof(int));
        // The result counts only the ordinary byte. The server receives its own duplicate of the
        // descriptor, so the test still closes the ones it opened.
        ASSERT_EQ(::sendmsg(client.Fd(), &message, 0), 1);
        const std::string reply = client.ReadAll();
        // The number inside the brackets is left open, as the duplicate may have a different one.
        EXPECT_TRUE(reply.starts_with("fd[") && reply.ends_with(c.suffix + "\0"s)) << reply;
    }
    ::close(fileFd);
    ::close(longFd);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // Bytes without a descriptor are refused.
    EXPECT_EQ(Ask("zFILDES\0x"s), "FILDES: no file descriptor received ERROR\0"s);
}

TEST_F(StreamServerTest, OnlyTheSocketsGroupGetsIn) {
    const group* users = ::getgrnam("users");
    // Changing the owner, groups and user of a process needs root.
    if (users == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs root and the group users";
    // Copied because a later group lookup may overwrite the entry that getgrnam returned.
    const gid_t gid = users->gr_gid;
    // Other users must be able to pass through the directory; otherwise the refusal could come
    // from it and not from the socket's mode.
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    StartServer({}, {"users", 0660});
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    // nobody, once with the socket's group among its groups and once without.
    for (const bool member : {true, false}) {
        // Empties the output buffers so that the child does not inherit text and print it a second
        // time.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const gid_t groups[1] = {gid};
            // Groups go first and the user last: once the user is no longer root, the groups
            // cannot be changed. Passing 0 removes all the extra groups.
            if (::setgroups(member ? 1 : 0, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(9);
            Client c(socket_);
            // Without the group only EACCES counts as success; 1 means the client got in and 2
            // that connecting failed for another reason. Further on, 3 is a wrong reply, and 9
            // above a failed change of user.
            if (!member) ::_exit(c.Connected() ? 1 : (c.Error() == EACCES ? 0 : 2));
            c.Send("zPING\0"s);
            ::_exit(c.ReadAll() == "PONG\0"s ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (member ? "a member of the group" : "another user") << ": status " << status;
    }
}

TEST_F(StreamServerTest, StopEndsPromptlyWithClientsConnectedAndRemovesTheSocket) {
    StartServer({});
    Client silent(socket_);
    Client session(socket_);
    session.Send("zIDSESSION\0"s);
    // Lets the server take in both clients, so that Stop has open connections to end.
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    server_->Stop();
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_FALSE(std::filesystem::exists(socket_));
    EXPECT_EQ(silent.ReadAll(), "");
}

TEST_F(StreamServerTest, ASocketFileOfAServerThatIsGoneIsReplacedButALiveOneOrAFileIsNot) {
    StartServer({});
    Platform::StreamAddress address;
    std::string why;
    ASSERT_TRUE(Platform::ParseStreamAddress("unix:" + socket_.string(), address, why));
    Platform::StreamListener second;
    // The first server is still listening, so its socket must not be taken over.
    EXPECT_EQ(second.Listen(address, {"", 0600}, 4, why), std::errc::address_in_use);
    server_->Stop();
    // Stop has removed the socket, so this creates an ordinary file under the same name.
    std::ofstream(socket_) << "not a socket";
    EXPECT_EQ(second.Listen(address, {"", 0600}, 4, why), std::errc::file_exists);
    EXPECT_TRUE(std::filesystem::is_regular_file(socket_));
}

TEST(StreamAddressTest, ParsesLocalAndTcpAddresses) {
    struct Case {
        std::string text;
        bool ok;
        Platform::StreamAddress::Kind kind;
        std::string where;  // path, or host
        std::uint16_t port;
    };
    using Kind = Platform::StreamAddress::Kind;
    // Without a host the address is 127.0.0.1. An IPv6 host needs brackets to set its colons apart
    // from the port's, and 65536 is one above the highest port.
    const std::vector<Case> cases = {
        {"unix:/run/halvo.sock", true, Kind::kUnix, "/run/halvo.sock", 0},
        {"unix:relative.sock", false, Kind::kUnix, "", 0},
        {"tcp:3310", true, Kind::kTcp, "127.0.0.1", 3310},
        {"tcp::3310", true, Kind::kTcp, "127.0.0.1", 3310},
        {"tcp:0.0.0.0:3310", true, Kind::kTcp, "0.0.0.0", 3310},
        {"tcp:[::1]:0", true, Kind::kTcp, "::1", 0},
        {"tcp:::1:3310", false, Kind::kTcp, "", 0},
        {"tcp:host:65536", false, Kind::kTcp, "", 0},
        {"tcp:host:", false, Kind::kTcp, "", 0},
        {"udp:1", false, Kind::kTcp, "", 0},
    };
    for (const Case& c : cases) {
        Platform::StreamAddress address;
        std::string why;
        ASSERT_EQ(Platform::ParseStreamAddress(c.text, address, why), c.ok) << c.text;
        // A refused address must come with a reason; the row's other fields are then not compared.
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(address.kind, c.kind) << c.text;
        EXPECT_EQ(c.kind == Kind::kUnix ? address.path : address.host, c.where) << c.text;
        EXPECT_EQ(address.port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace Halvo::Ipc
