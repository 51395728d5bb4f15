// The client end of message pipes, as Unix-domain SOCK_SEQPACKET sockets.
#include "platform/pipe_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/linux/last_error.h"
#include "platform/linux/pipe_socket.h"
#include "platform/linux/unique_fd.h"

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

}  // namespace

struct MessagePipeClient::Impl {
    Fd socket;
};

MessagePipeClient::MessagePipeClient() : impl_(std::make_unique<Impl>()) {}

MessagePipeClient::~MessagePipeClient() = default;

std::error_code MessagePipeClient::Connect(std::u16string_view name, std::chrono::milliseconds timeout) {
    Close();
    std::filesystem::path path;
    if (auto ec = ResolvePipe(name, path)) return ec;
    sockaddr_un address;
    if (auto ec = SocketAddress(path, address)) return ec;
    Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) return LastError();
    // A Unix-domain connect waits while the server's backlog is full, for as
    // long as the send time-out allows (then EAGAIN); it bounds Send too.
    if (timeout.count() > 0) {
        const auto ms = std::min<std::int64_t>(timeout.count(), std::int64_t{1} << 40);
        const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
        ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    // A Unix-domain connect that a signal cuts short has connected nothing
    // yet (it was waiting for room in the backlog), so it is simply made again.
    if (Linux::RetryOnEintr([&] {
            return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }) != 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
        return LastError();
    }
    // Whoever took the name in a folder open to others could answer in the
    // server's place: only our own user and root are believed.
    uid_t server = 0;
    if (!PeerUser(socket.Get(), server)) return LastError();
    if (server != ::geteuid() && server != 0) return std::make_error_code(std::errc::operation_not_permitted);
    impl_->socket = std::move(socket);
    return {};
}

std::error_code MessagePipeClient::Send(std::string_view message) {
    if (!impl_->socket) return std::make_error_code(std::errc::not_connected);
    return SendOne(impl_->socket.Get(), message);
}

std::error_code MessagePipeClient::Receive(std::string& message, std::chrono::milliseconds timeout) {
    message.clear();
    if (!impl_->socket) return std::make_error_code(std::errc::not_connected);
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    for (;;) {
        pollfd fd{impl_->socket.Get(), POLLIN | POLLRDHUP, 0};
        const int n = Linux::PollUntil(std::span(&fd, 1), deadline);
        if (n < 0) return LastError();
        if (n == 0) return std::make_error_code(std::errc::timed_out);
        char probe = 0;
        const ssize_t size =
            Linux::RetryOnEintr([&] { return ::recv(fd.fd, &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
        if (size < 0) {
            // Woken with nothing to read after all.
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ReceiveError();
        }
        if (size == 0 && (fd.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
            return std::make_error_code(std::errc::connection_aborted);
        message.resize(static_cast<std::size_t>(size));
        const ssize_t got =
            Linux::RetryOnEintr([&] { return ::recv(fd.fd, message.data(), message.size(), MSG_DONTWAIT); });
        if (got < 0) {
            message.clear();
            return ReceiveError();
        }
        message.resize(static_cast<std::size_t>(got));
        return {};
    }
}

void MessagePipeClient::Close() { impl_->socket.Reset(); }

}  // namespace Halvo::Platform
