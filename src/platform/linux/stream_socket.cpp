// Stream sockets on Linux: AF_UNIX and AF_INET/AF_INET6, non-blocking, with
// poll for every wait and SCM_RIGHTS for passed descriptors.
#include "platform/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/linux/last_error.h"
#include "platform/linux/pipe_socket.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::PollFor;
using Linux::RetryOnEintr;
using Linux::UniqueFd;

namespace {

// At most this many descriptors are taken from one message; more are closed.
constexpr std::size_t kMaxFdsPerMessage = 8;
// Descriptors held for a connection and not yet taken by a command.
constexpr std::size_t kMaxHeldFds = 16;

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// Looks the group up with the reentrant call, whose strings live in the local buffer; only the
// number is copied out. A failed lookup and an unknown name both give false and leave gid as it
// was.
bool GroupId(const std::string& name, gid_t& gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        gid = found->gr_gid;
        return true;
    }
    return false;
}

bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return in6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

}  // namespace

// ---- PassedFile ----

struct PassedFile::Impl {
    UniqueFd fd;
};

PassedFile::PassedFile() = default;
PassedFile::PassedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PassedFile::~PassedFile() = default;
PassedFile::PassedFile(PassedFile&&) noexcept = default;
PassedFile& PassedFile::operator=(PassedFile&&) noexcept = default;

int PassedFile::Number() const { return impl_ ? impl_->fd.Get() : -1; }

// Reads from the start of a regular file up to limit bytes. A longer file is no error: out then
// holds the first limit bytes and truncated is true. If a read fails midway, out keeps what was
// read before.
std::error_code PassedFile::ReadAll(std::uint64_t limit, std::string& out, bool& truncated) {
    out.clear();
    truncated = false;
    if (!impl_ || !impl_->fd) return Errc(std::errc::bad_file_descriptor);
    struct stat st{};
    if (::fstat(impl_->fd.Get(), &st) != 0) return LastError();
    // Pipes, sockets and devices are refused, as they have no dependable size or end and a read
    // could block.
    if (!S_ISREG(st.st_mode)) return Errc(std::errc::invalid_argument);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    out.reserve(static_cast<std::size_t>(std::min(size, limit)));
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        const std::uint64_t room = limit - out.size();
        // One byte more than the room is asked for, to tell a full file from a longer one. With
        // limit 10, a file of 10 bytes gives 10, then 0 for the end; a file of 11 gives 11, which
        // exceeds the room, so 10 are kept and truncated is set.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, room + 1));
        // pread takes its own offset because a passed descriptor shares its file position with the
        // sender; a plain read would start wherever that stands and move it.
        const ssize_t n = RetryOnEintr([&] { return ::pread(impl_->fd.Get(), buffer, want, offset); });
        if (n < 0) return LastError();
        if (n == 0) return {};
        if (static_cast<std::uint64_t>(n) > room) {
            out.append(buffer, static_cast<std::size_t>(room));
            truncated = true;
            return {};
        }
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// ---- StreamConnection ----

struct StreamConnection::Impl {
    UniqueFd fd;
    bool local = false;
    // Descriptors received by ReadSome, oldest first, owned here until TakePassedFile moves them
    // out or Close drops them.
    std::deque<UniqueFd> passed;
};

StreamConnection::StreamConnection() = default;
StreamConnection::StreamConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConnection::~StreamConnection() = default;
StreamConnection::StreamConnection(StreamConnection&&) noexcept = default;
StreamConnection& StreamConnection::operator=(StreamConnection&&) noexcept = default;

bool StreamConnection::IsOpen() const { return impl_ && impl_->fd; }
bool StreamConnection::IsLocal() const { return impl_ && impl_->local; }

namespace {

// Waits until `fd` is ready for `events`: timed_out when `timeout` passes
// first, the system's error when the wait fails.
std::error_code WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd wait{fd, events, 0};
    const int ready = PollFor(std::span(&wait, 1), timeout);
    if (ready < 0) return LastError();
    if (ready == 0) return Errc(std::errc::timed_out);
    return {};
}

// The error of a failed send or receive: a peer that went away is
// connection_aborted, whatever the system called it.
std::error_code TransferError() {
    // Callers must reach this before another call can change errno.
    if (errno == ECONNRESET || errno == EPIPE) return Errc(std::errc::connection_aborted);
    return LastError();
}

}  // namespace

// Tries the receive first and polls only when nothing is there, so waiting data is returned
// without a poll. A timeout of zero or less never waits here, unlike in WriteAll, where a negative
// one waits without limit. One successful call may return fewer bytes than the buffer holds.
std::error_code StreamConnection::ReadSome(std::span<char> buffer, std::size_t& got,
                                           std::chrono::milliseconds timeout) {
    got = 0;
    if (!IsOpen()) return Errc(std::errc::not_connected);
    for (;;) {
        // The message is built anew for each attempt, since recvmsg writes lengths and flags back
        // into it.
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerMessage)];
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        if (impl_->local) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no gap
        // in which another thread's fork and exec could inherit them.
        const ssize_t n = RetryOnEintr([&] { return ::recvmsg(impl_->fd.Get(), &message, MSG_CMSG_CLOEXEC); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (timeout.count() <= 0) return Errc(std::errc::timed_out);
            if (const std::error_code ec = WaitFor(impl_->fd.Get(), POLLIN, timeout)) return ec;
            continue;
        }
        if (n < 0) return TransferError();
        if (impl_->local) {
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                // The header length is taken off first: two descriptors add 8 bytes to
                // CMSG_LEN(0), and 8 / 4 gives a count of 2.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int fd = -1;
                    // Copied bytewise because the control data need not be aligned for an int.
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    // Ownership is taken before the queue is checked, so a descriptor that finds
                    // 16 already held is closed at the end of this pass instead of leaking.
                    UniqueFd owned(fd);
                    if (impl_->passed.size() < kMaxHeldFds) impl_->passed.push_back(std::move(owned));
                }
            }
        }
        // Zero bytes means the peer has ended its side, reported like a reset. The buffer must not
        // be empty, as a receive into no space can return 0 too.
        if (n == 0) return Errc(std::errc::connection_aborted);
        got = static_cast<std::size_t>(n);
        return {};
    }
}

// Sends until data is used up, waiting whenever the socket's buffer is full. The timeout applies
// to each wait and not to the whole call, so a slow but steady reader can stretch it. After an
// error, part of the data may already have been sent, and the count is not reported.
std::error_code StreamConnection::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
    if (!IsOpen()) return Errc(std::errc::not_connected);
    while (!data.empty()) {
        const ssize_t n =
            RetryOnEintr([&] { return ::send(impl_->fd.Get(), data.data(), data.size(), MSG_NOSIGNAL); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const std::error_code ec = WaitFor(impl_->fd.Get(), POLLOUT, timeout)) return ec;
            continue;
        }
        if (n < 0) return TransferError();
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Hands over the oldest held descriptor and frees its place in the queue; false when none is held.
// A descriptor is there only after the ReadSome that received it.
bool StreamConnection::TakePassedFile(PassedFile& out) {
    if (!impl_ || impl_->passed.empty()) return false;
    auto file = std::make_unique<PassedFile::Impl>();
    file->fd = std::move(impl_->passed.front());
    impl_->passed.pop_front();
    out = PassedFile(std::move(file));
    return true;
}

// Ends only the sending side: the peer reads the end of the stream, while ReadSome can still take
// its answer.
void StreamConnection::ShutdownWrite() {
    if (IsOpen()) ::shutdown(impl_->fd.Get(), SHUT_WR);
}

void StreamConnection::Close() {
    if (impl_) {
        impl_->passed.clear();
        impl_->fd.Reset();
    }
}

// ---- StreamListener ----

struct StreamListener::Impl {
    UniqueFd fd;
    bool local = false;
    bool loopback = false;
    std::uint16_t port = 0;
    std::string path;  // the socket file to remove on Close
};

StreamListener::StreamListener() = default;
StreamListener::~StreamListener() { Close(); }
StreamListener::StreamListener(StreamListener&&) noexcept = default;
StreamListener& StreamListener::operator=(StreamListener&&) noexcept = default;

bool StreamListener::IsListening() const { return impl_ && impl_->fd; }
bool StreamListener::IsLoopbackOnly() const { return impl_ && impl_->loopback; }
std::uint16_t StreamListener::Port() const { return impl_ ? impl_->port : 0; }

namespace {

// A socket file at `path` that no server answers any more can be replaced.
std::error_code ClearStaleSocket(const std::string& path) {
    struct stat st{};
    // lstat looks at the name itself, so a symbolic link is refused as file_exists below and its
    // target is left alone. A free name is success.
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? std::error_code() : LastError();
    if (!S_ISSOCK(st.st_mode)) return Errc(std::errc::file_exists);
    sockaddr_un address{};
    if (auto error = Linux::SocketAddress(path, address)) return error;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return LastError();
    // Connecting is the test for life: success means a server is listening, and only ECONNREFUSED
    // shows a socket file left without one. Other errors, such as missing permission, prove
    // nothing, so the file stays.
    if (RetryOnEintr([&] { return ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address); }) == 0)
        return Errc(std::errc::address_in_use);
    if (errno != ECONNREFUSED) return LastError();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return LastError();
    return {};
}

}  // namespace

// Closes the old listener first, so after a failure this object listens on nothing. The new state
// is built aside and moved into impl_ only once listening works. why is filled only for an unknown
// group or a host that does not resolve; other failures speak through the error code alone.
std::error_code StreamListener::Listen(const StreamAddress& address, const LocalSocketAccess& access,
                                       int backlog, std::string& why) {
    Close();
    auto impl = std::make_unique<Impl>();
    if (address.kind == StreamAddress::Kind::kUnix) {
        sockaddr_un un{};
        if (auto error = Linux::SocketAddress(address.path, un)) return error;
        // The value -1 tells chown to leave the group alone, so it also serves as the mark for no
        // group given.
        gid_t gid = static_cast<gid_t>(-1);
        if (!access.group.empty() && !GroupId(access.group, gid)) {
            why = "no group named " + access.group;
            return Errc(std::errc::invalid_argument);
        }
        // bind fails on a name that exists, even one left by a dead server, so the leftover has to
        // go first.
        if (auto error = ClearStaleSocket(address.path)) return error;
        impl->fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!impl->fd) return LastError();
        if (::bind(impl->fd.Get(), reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) return LastError();
        impl->path = address.path;
        // The file's group and mode are set before listen: until then every
        // connect is refused, so no one gets in under the default mode.
        auto undo = [&] { ::unlink(address.path.c_str()); };
        if (gid != static_cast<gid_t>(-1) && ::chown(address.path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
            const auto error = LastError();
            undo();
            return error;
        }
        if (::chmod(address.path.c_str(), static_cast<mode_t>(access.mode & 0777)) != 0) {
            const auto error = LastError();
            undo();
            return error;
        }
        if (::listen(impl->fd.Get(), backlog) != 0) {
            const auto error = LastError();
            undo();
            return error;
        }
        impl->local = true;
        impl_ = std::move(impl);
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = std::string("cannot resolve ") + address.host + ": " + ::gai_strerror(rc);
        return Errc(std::errc::invalid_argument);
    }
    // Kept for the case that no address works; each failure replaces it, so the caller sees the
    // last one.
    std::error_code last = Errc(std::errc::address_not_available);
    // Takes the first address that can be bound and listened on, in the resolver's order; a name
    // with several addresses still gets one socket.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) {
            last = LastError();
            continue;
        }
        // Allows a restart to bind the port while connections of the previous run are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), backlog) != 0) {
            last = LastError();
            continue;
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
        // Both values come from the bound socket and not from the request: for port 0 the kernel
        // picks one, and Port() must report that.
        impl->loopback = IsLoopback(bound);
        impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        impl->fd = std::move(fd);
        break;
    }
    ::freeaddrinfo(found);
    if (!impl->fd) return last;
    impl_ = std::move(impl);
    return {};
}

// Never waits: with no connection pending it returns resource_unavailable_try_again, so callers
// use StreamWaiter to learn when to call. out is replaced only on success.
std::error_code StreamListener::Accept(StreamConnection& out) {
    if (!IsListening()) return Errc(std::errc::not_connected);
    // The flags are given again because an accepted socket does not inherit them from the listener
    // on Linux; ReadSome and WriteAll depend on it being non-blocking.
    const int fd = RetryOnEintr([&] { return ::accept4(impl_->fd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Errc(std::errc::resource_unavailable_try_again);
        return LastError();
    }
    auto impl = std::make_unique<StreamConnection::Impl>();
    impl->fd.Reset(fd);
    // Decides whether ReadSome will accept passed descriptors.
    impl->local = impl_->local;
    if (!impl->local) {
        // Small writes go out at once instead of waiting for earlier data to be acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    out = StreamConnection(std::move(impl));
    return {};
}

void StreamListener::Close() {
    if (!impl_) return;
    if (impl_->fd && impl_->local && !impl_->path.empty()) {
        // Only our own socket: a file put there meanwhile is not removed.
        struct stat st{};
        if (::lstat(impl_->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(impl_->path.c_str());
    }
    impl_.reset();
}

// ---- StreamWaiter ----

struct StreamWaiter::Impl {
    UniqueFd wake;
};

// Throws when no eventfd can be had, so a constructed waiter can always be woken.
StreamWaiter::StreamWaiter() : impl_(std::make_unique<Impl>()) {
    impl_->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->wake) throw std::system_error(LastError(), "eventfd");
}

StreamWaiter::~StreamWaiter() = default;

// Fills ready with one entry per listener, then one per connection. With 2 listeners and 3
// connections, ready[3] is the second connection. False means a timeout, a failed poll or a bare
// Wake, which callers cannot tell apart here.
bool StreamWaiter::Wait(std::span<StreamListener* const> listeners, std::span<StreamConnection* const> connections,
                        std::chrono::milliseconds timeout, std::vector<char>& ready) {
    std::vector<pollfd> fds;
    fds.reserve(listeners.size() + connections.size() + 1);
    // Null or closed entries go in as -1, which poll skips; leaving them out would shift the later
    // indexes against ready.
    for (StreamListener* l : listeners)
        fds.push_back({l != nullptr && l->IsListening() ? l->Native()->fd.Get() : -1, POLLIN, 0});
    for (StreamConnection* c : connections)
        fds.push_back({c != nullptr && c->IsOpen() ? c->Native()->fd.Get() : -1, POLLIN, 0});
    fds.push_back({impl_->wake.Get(), POLLIN, 0});
    ready.assign(listeners.size() + connections.size(), 0);
    const int n = PollFor(fds, timeout);
    if (n <= 0) return false;
    bool any = false;
    // Stops before the last entry, the wake descriptor, which has no place in ready. Hang-ups and
    // errors count as ready so that the next read can report them.
    for (std::size_t i = 0; i + 1 < fds.size(); ++i)
        if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ready[i] = 1;
            any = true;
        }
    // Reading sets the counter back to zero; otherwise the next Wait would return at once. Several
    // Wakes before this read merge into one.
    if (fds.back().revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(impl_->wake.Get(), &count, sizeof count);
    }
    return any;
}

// Adds to the eventfd's counter, which stays set until read, so a Wake that comes before Wait is
// not lost.
void StreamWaiter::Wake() {
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake.Get(), &one, sizeof one);
}

}  // namespace Halvo::Platform
