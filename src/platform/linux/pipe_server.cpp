// The server end of message pipes, as Unix-domain SOCK_SEQPACKET sockets.
#include "platform/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/pipe_socket.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace {

using Clock = std::chrono::steady_clock;
using Fd = Linux::UniqueFd;
using Linux::LastError;
using Linux::PeerUser;
using Linux::ReceiveError;
using Linux::ResolvePipe;
using Linux::SendOne;
using Linux::SocketAddress;

// Bounds the send of a response to a client that does not read.
constexpr int kSendTimeoutSeconds = 5;

enum class Wait { kReady, kWoken, kTimedOut, kFailed };

// Waits until `fd` reports one of `events` (or hangs up), or `wakeFd` is
// signalled, or `deadline` passes. With both ready, being woken wins.
Wait WaitFor(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline,
             short& revents, std::error_code& ec) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {fd, events, 0}};
    const int n = Linux::PollUntil(std::span(fds, fd >= 0 ? 2 : 1), deadline);
    if (n < 0) {
        ec = LastError();
        return Wait::kFailed;
    }
    if (fds[0].revents != 0) return Wait::kWoken;
    if (fd >= 0 && fds[1].revents != 0) {
        revents = fds[1].revents;
        return Wait::kReady;
    }
    return Wait::kTimedOut;
}

// Creates `folder` (mode 0700) and its missing parents (default mode), or
// makes sure that the folder there is private: a folder, not a link, owned
// by this process's effective user and closed to everyone else. Anyone else
// who could enter it could take the lock and the socket's name.
std::error_code MakePrivateFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return ec;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return LastError();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return LastError();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::make_error_code(std::errc::operation_not_permitted);
    return {};
}

// Only this process's own user and root are trusted at the other end.
bool PeerAllowed(int fd) {
    uid_t uid = 0;
    return PeerUser(fd, uid) && (uid == ::geteuid() || uid == 0);
}

// Receives one message of at most buffer.size() bytes from `fd`, whose poll
// reported `revents`. `length` gets the message's size.
std::error_code ReceiveOne(int fd, short revents, std::span<char> buffer, std::size_t& length,
                           bool& retry) {
    retry = false;
    // MSG_TRUNC makes the peek report the message's real length.
    const ssize_t size = Linux::RetryOnEintr(
        [&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
    if (size < 0) {
        // Woken with nothing to read after all.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            retry = true;
            return {};
        }
        return ReceiveError();
    }
    // A zero-length message and the end of the connection read alike; only
    // the hang-up tells them apart.
    if (size == 0 && (revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
        return std::make_error_code(std::errc::connection_aborted);
    if (static_cast<std::size_t>(size) > buffer.size())
        return std::make_error_code(std::errc::message_size);
    const ssize_t got = Linux::RetryOnEintr([&] { return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT); });
    if (got < 0) return ReceiveError();
    length = static_cast<std::size_t>(got);
    return {};
}

}  // namespace

struct MessagePipeServer::Impl {
    // A client accepted by WaitForRequest whose message has not come yet.
    struct Waiting {
        Fd fd;
        Clock::time_point deadline;
    };

    Fd wake;      // eventfd; stays signalled from Wake until ClearWake
    Fd lock;      // NAME.lock, flock'd while this server owns the name
    Fd listener;  // non-blocking listening socket
    Fd client;    // the connected client, if any
    std::vector<Waiting> waiting;  // in the order they connected
    std::filesystem::path socketPath;

    // Accepts the clients that are there, as long as there is room. False,
    // with `ec`, when the listening socket itself fails.
    bool AcceptWaiting(std::chrono::milliseconds timeout, std::error_code& ec) {
        while (waiting.size() < kMaxWaitingClients) {
            Fd accepted = AcceptOne(ec);
            if (ec) return false;
            if (!accepted) return true;
            waiting.push_back({std::move(accepted), Clock::now() + timeout});
        }
        return true;
    }

    // The next client of an allowed user, or none when none is there (or
    // it went between poll and accept).
    Fd AcceptOne(std::error_code& ec) {
        for (;;) {
            Fd accepted(Linux::RetryOnEintr([&] { return ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
            if (!accepted) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Fd();
                if (errno == ECONNABORTED || errno == EPROTO) continue;
                ec = LastError();
                return Fd();
            }
            if (!PeerAllowed(accepted.Get())) continue;  // closed unanswered
            const timeval sendTimeout{kSendTimeoutSeconds, 0};
            ::setsockopt(accepted.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
            return accepted;
        }
    }
};

MessagePipeServer::MessagePipeServer() : impl_(std::make_unique<Impl>()) {
    impl_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wake) throw std::system_error(LastError(), "eventfd");
}

MessagePipeServer::~MessagePipeServer() { Close(); }

bool MessagePipeServer::IsListening() const { return static_cast<bool>(impl_->listener); }

std::error_code MessagePipeServer::Listen(std::u16string_view name) {
    if (impl_->listener) return {};
    std::filesystem::path path;
    if (auto ec = ResolvePipe(name, path)) return ec;
    sockaddr_un address;
    if (auto ec = SocketAddress(path, address)) return ec;
    if (auto ec = MakePrivateFolder(path.parent_path())) return ec;

    if (!impl_->lock) {
        std::filesystem::path lockPath = path;
        lockPath += ".lock";
        Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) return LastError();
        if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::make_error_code(std::errc::device_or_resource_busy);
            return LastError();
        }
        impl_->lock = std::move(lock);
    }

    // Holding the lock, any socket under the name is a dead server's.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return std::make_error_code(std::errc::file_exists);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
    } else if (errno != ENOENT) {
        return LastError();
    }

    Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return LastError();
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return LastError();
    // Clients cannot connect before listen(), so the mode is set in time.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener.Get(), SOMAXCONN) != 0) {
        const auto ec = LastError();
        ::unlink(path.c_str());
        return ec;
    }
    impl_->listener = std::move(listener);
    impl_->socketPath = std::move(path);
    return {};
}

std::error_code MessagePipeServer::WaitForClient() {
    Disconnect();
    for (;;) {
        if (!impl_->listener) return std::make_error_code(std::errc::not_connected);
        short revents = 0;
        std::error_code ec;
        switch (WaitFor(impl_->listener.Get(), POLLIN, impl_->wake.Get(), std::nullopt, revents, ec)) {
            case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
            case Wait::kFailed: return ec;
            case Wait::kTimedOut:
            case Wait::kReady: break;
        }
        Fd client(Linux::RetryOnEintr([&] { return ::accept4(impl_->listener.Get(), nullptr, nullptr, SOCK_CLOEXEC); }));
        if (!client) {
            // The client may have gone between poll and accept.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
                continue;
            return LastError();
        }
        if (!PeerAllowed(client.Get())) continue;  // closed unanswered
        const timeval sendTimeout{kSendTimeoutSeconds, 0};
        ::setsockopt(client.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        impl_->client = std::move(client);
        return {};
    }
}

std::error_code MessagePipeServer::WaitForRequest(std::span<char> buffer, std::size_t& length,
                                                  std::chrono::milliseconds timeout) {
    Disconnect();
    length = 0;
    std::vector<pollfd> fds;
    for (;;) {
        if (!impl_->listener) return std::make_error_code(std::errc::not_connected);
        auto& waiting = impl_->waiting;
        // Those whose time is up go unanswered.
        const Clock::time_point now = Clock::now();
        std::erase_if(waiting, [now](const Impl::Waiting& w) { return w.deadline <= now; });
        std::optional<Clock::time_point> deadline;
        fds.clear();
        fds.push_back({impl_->wake.Get(), POLLIN, 0});
        // Beyond the room for waiting clients, new ones stay in the backlog.
        fds.push_back({waiting.size() < kMaxWaitingClients ? impl_->listener.Get() : -1, POLLIN, 0});
        for (const Impl::Waiting& w : waiting) {
            fds.push_back({w.fd.Get(), POLLIN | POLLRDHUP, 0});
            if (!deadline || w.deadline < *deadline) deadline = w.deadline;
        }
        if (Linux::PollUntil(std::span(fds), deadline) < 0) return LastError();
        if (fds[0].revents != 0) return std::make_error_code(std::errc::operation_canceled);
        // The first to have sent, in the order they connected; those that
        // failed (gone, too long) are dropped.
        std::vector<std::size_t> dropped;
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            const short revents = fds[2 + i].revents;
            if (revents == 0) continue;
            bool retry = false;
            const std::error_code ec = ReceiveOne(waiting[i].fd.Get(), revents, buffer, length, retry);
            if (retry) continue;
            if (!ec) {
                impl_->client = std::move(waiting[i].fd);
                dropped.push_back(i);
                break;
            }
            length = 0;
            dropped.push_back(i);
        }
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(*it));
        if (impl_->client) return {};
        if (fds[1].revents != 0) {
            std::error_code ec;
            if (!impl_->AcceptWaiting(timeout, ec)) return ec;
        }
    }
}

std::error_code MessagePipeServer::ReadMessage(std::span<char> buffer, std::size_t& length,
                                               std::chrono::milliseconds timeout) {
    length = 0;
    if (!impl_->client) return std::make_error_code(std::errc::not_connected);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        short revents = 0;
        std::error_code ec;
        switch (WaitFor(impl_->client.Get(), POLLIN | POLLRDHUP, impl_->wake.Get(), deadline, revents, ec)) {
            case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
            case Wait::kTimedOut: return std::make_error_code(std::errc::timed_out);
            case Wait::kFailed: return ec;
            case Wait::kReady: break;
        }
        bool retry = false;
        ec = ReceiveOne(impl_->client.Get(), revents, buffer, length, retry);
        if (!retry) return ec;
    }
}

std::error_code MessagePipeServer::WriteMessage(std::string_view message) {
    if (!impl_->client) return std::make_error_code(std::errc::not_connected);
    return SendOne(impl_->client.Get(), message);
}

void MessagePipeServer::Disconnect() {
    if (!impl_->client) return;
    // Closing with messages still unread would make the client's next read
    // fail with ECONNRESET, possibly before it has read the response; so
    // discard them first. The client's queue is bounded, and so is this. A
    // zero-length result is an empty message or the end of the connection:
    // at the end nobody is left to read, so the discarding stops.
    const int fd = impl_->client.Get();
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = Linux::RetryOnEintr([&] { return ::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC); });
        if (n < 0) break;
        if (n == 0) {
            pollfd hangup{fd, POLLRDHUP, 0};
            if (Linux::PollFor(std::span(&hangup, 1), std::chrono::milliseconds(0)) != 0) break;
        }
    }
    impl_->client.Reset();
}

// Only the server's own user and root are served (PeerAllowed): each has
// every right the server has.
std::optional<std::string> MessagePipeServer::ClientLacksServerRights() { return std::nullopt; }

std::error_code MessagePipeServer::ActAsClient() {
    return impl_->client ? std::error_code() : std::make_error_code(std::errc::not_connected);
}

void MessagePipeServer::StopActingAsClient() {}

std::optional<std::string> MessagePipeServer::ClientCannotWrite(const std::filesystem::path&, bool) {
    return std::nullopt;
}

// The lock file tells no holder the server could trust.
std::string MessagePipeServer::NameHolder() const { return {}; }

void MessagePipeServer::Close() {
    Disconnect();
    impl_->waiting.clear();
    if (impl_->listener) {
        // Still holding the lock, the socket under the name is ours.
        ::unlink(impl_->socketPath.c_str());
        impl_->listener.Reset();
        impl_->socketPath.clear();
    }
    impl_->lock.Reset();
}

bool MessagePipeServer::Pause(std::chrono::milliseconds duration) {
    short revents = 0;
    std::error_code ec;
    const auto result = WaitFor(-1, 0, impl_->wake.Get(), Clock::now() + duration, revents, ec);
    return result == Wait::kWoken;
}

void MessagePipeServer::Wake() {
    const std::uint64_t one = 1;
    // Fails only when the counter is saturated, which is signalled as well.
    [[maybe_unused]] const ssize_t n = Linux::RetryOnEintr([&] { return ::write(impl_->wake.Get(), &one, sizeof one); });
}

void MessagePipeServer::ClearWake() {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = Linux::RetryOnEintr([&] { return ::read(impl_->wake.Get(), &value, sizeof value); });
}

std::string MessagePipeServer::ListenErrorText(std::u16string_view name, std::error_code ec) {
    const auto socket = ToNative(name);
    const std::string folder = socket ? socket->parent_path().string() : std::string("?");
    if (ec == std::errc::operation_not_permitted)
        return "the pipe folder " + folder +
               " is not private (it must be a folder of this user's with mode 0700; set HALVO_PIPE_DIR "
               "to another folder, or remove this one)";
    if (ec == std::errc::not_a_directory)
        return "the pipe folder " + folder + " is not a folder (a link or a file in its place is not used)";
    if (ec == std::errc::file_exists) return "something that is not a socket has the socket's name";
    if (ec == std::errc::filename_too_long)
        return "the socket path is too long for a socket address (at most 107 bytes; set HALVO_PIPE_DIR to "
               "a shorter folder)";
    if (ec == std::errc::invalid_argument) return "the pipe name has no place on this machine";
    return ec.message() + " (in " + folder + ")";
}

}  // namespace Halvo::Platform
