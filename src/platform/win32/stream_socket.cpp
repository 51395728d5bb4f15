// Stream sockets on Windows: Winsock TCP, non-blocking, WSAPoll for every
// wait. Local sockets and passed descriptors are not offered here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/stream_socket.h"
#include "platform/win32/windows_api.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace Halvo::Platform {
namespace {

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// The one translation of Winsock's errors.
std::error_code SocketError(int error = ::WSAGetLastError()) {
    // The default argument is evaluated at the call site, so SocketError() has to run before
    // anything else that may replace the thread's last error, including a Socket destructor that
    // calls closesocket.
    switch (error) {
        case 0: return {};
        // ReadSome and WriteAll compare against this condition to tell "wait and try again" from a
        // real failure.
        case WSAEWOULDBLOCK: return Errc(std::errc::resource_unavailable_try_again);
        // A reset, an abort and a use after shutdown share the code ReadSome gives for an orderly
        // end, so callers test one condition for a connection that is over.
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAESHUTDOWN: return Errc(std::errc::connection_aborted);
        case WSAEADDRINUSE: return Errc(std::errc::address_in_use);
        case WSAEADDRNOTAVAIL: return Errc(std::errc::address_not_available);
        case WSAEACCES: return Errc(std::errc::permission_denied);
        case WSAENOTCONN: return Errc(std::errc::not_connected);
        case WSAEMFILE:
        case WSAENOBUFS: return Errc(std::errc::too_many_files_open);
        default: return Win32::ErrorCode(static_cast<DWORD>(error));
    }
}

// Winsock is started once for the process and left running: it is torn
// down with the process.
bool StartWinsock() {
    // The lambda returns normally even when WSAStartup fails, so the flag is spent either way: a
    // failed start is remembered and later calls return false without trying again.
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        WSADATA data{};
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return started;
}

// Sole owner of one SOCKET, closed on destruction. The declared moves suppress copying, so two
// objects cannot close the same socket through a copy. INVALID_SOCKET means "none"; zero is not
// treated as empty.
class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() { Reset(); }
    Socket(Socket&& o) noexcept : s_(std::exchange(o.s_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& o) noexcept {
        // Without this test a self-move would close the socket and then keep nothing.
        if (this != &o) {
            Reset();
            s_ = std::exchange(o.s_, INVALID_SOCKET);
        }
        return *this;
    }
    SOCKET Get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    void Reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = s;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

bool SetNonBlocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}

// WSAPoll with the long waits cut into pieces that fit its int.
int PollFor(WSAPOLLFD* fds, ULONG count, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so time already spent in earlier pieces is not waited again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait; rounding down would make it
        // 0 and end the wait early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
        const int n = ::WSAPoll(fds, count, wait);
        // A piece that ends with nothing ready is a real timeout only if it covered all that was
        // left. With 150000 ms the pieces are about 60000, 60000 and 30000; only the last
        // satisfies left <= wait. A negative n, a failed poll, returns at once.
        if (n != 0 || left.count() <= wait) return n;
    }
}

bool IsLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // For IPv6 only ::1 matches, compared byte by byte in network order.
        return std::memcmp(in6.sin6_addr.s6_addr, loop, 16) == 0;
    }
    return false;
}

}  // namespace

// ---- PassedFile: never filled on Windows ----

struct PassedFile::Impl {};

PassedFile::PassedFile() = default;
PassedFile::PassedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, not in the class, because unique_ptr can destroy an Impl only where that type is
// complete.
PassedFile::~PassedFile() = default;
PassedFile::PassedFile(PassedFile&&) noexcept = default;
PassedFile& PassedFile::operator=(PassedFile&&) noexcept = default;
int PassedFile::Number() const { return -1; }
std::error_code PassedFile::ReadAll(std::uint64_t, std::string& out, bool& truncated) {
    // Both results are set even though the call fails, so a caller does not read values left from
    // an earlier call.
    out.clear();
    truncated = false;
    return Errc(std::errc::not_supported);
}

// ---- StreamConnection ----

struct StreamConnection::Impl {
    Socket s;
};

StreamConnection::StreamConnection() = default;
StreamConnection::StreamConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamConnection::~StreamConnection() = default;
StreamConnection::StreamConnection(StreamConnection&&) noexcept = default;
StreamConnection& StreamConnection::operator=(StreamConnection&&) noexcept = default;

// False for a default or moved-from object, which has no Impl, and after Close, which keeps the
// Impl but empties its socket. A peer that has hung up does not change it.
bool StreamConnection::IsOpen() const { return impl_ && impl_->s; }
bool StreamConnection::IsLocal() const { return false; }

std::error_code StreamConnection::ReadSome(std::span<char> buffer, std::size_t& got,
                                           std::chrono::milliseconds timeout) {
    got = 0;
    if (!IsOpen()) return Errc(std::errc::not_connected);
    for (;;) {
        // recv takes an int, so the size is capped at 1 << 30 before the cast; a 3 GiB buffer
        // would not fit. The caller learns from got how much arrived.
        const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
        const int n = ::recv(impl_->s.Get(), buffer.data(), size, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        // Zero from recv is the peer's orderly end of stream, handed on as an error so that
        // success means at least one byte was read.
        if (n == 0) return Errc(std::errc::connection_aborted);
        const auto error = SocketError();
        if (error != std::errc::resource_unavailable_try_again) return error;
        // With no time to wait, the call is a pure attempt: it takes what has already arrived or
        // reports timed_out without polling.
        if (timeout.count() <= 0) return Errc(std::errc::timed_out);
        WSAPOLLFD wait{impl_->s.Get(), POLLRDNORM, 0};
        const int ready = PollFor(&wait, 1, timeout);
        if (ready < 0) return SocketError();
        // Any other result goes back to recv, which tells data, end of stream and error apart. If
        // recv would still block, the next wait gets the full timeout again.
        if (ready == 0) return Errc(std::errc::timed_out);
    }
}

// The timeout limits each wait for buffer space, not the whole write, so a slow peer that keeps
// reading can stretch the call beyond it. After an error part of the data may already be sent, and
// the count is not reported, so the caller cannot resume from where it stopped.
std::error_code StreamConnection::WriteAll(std::string_view data, std::chrono::milliseconds timeout) {
    if (!IsOpen()) return Errc(std::errc::not_connected);
    while (!data.empty()) {
        const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
        const int n = ::send(impl_->s.Get(), data.data(), size, 0);
        if (n > 0) {
            // A non-blocking send may take only part of the data; the view shrinks to the unsent
            // rest and sending resumes there.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const auto error = SocketError();
        if (error != std::errc::resource_unavailable_try_again) return error;
        WSAPOLLFD wait{impl_->s.Get(), POLLWRNORM, 0};
        const int ready = PollFor(&wait, 1, timeout);
        if (ready < 0) return SocketError();
        if (ready == 0) return Errc(std::errc::timed_out);
    }
    return {};
}

bool StreamConnection::TakePassedFile(PassedFile&) { return false; }

void StreamConnection::ShutdownWrite() {
    // Only the sending half ends: the peer sees end of stream while ReadSome can still collect its
    // reply.
    if (IsOpen()) ::shutdown(impl_->s.Get(), SD_SEND);
}

void StreamConnection::Close() {
    if (impl_) impl_->s.Reset();
}

// ---- StreamListener ----

struct StreamListener::Impl {
    Socket s;
    bool loopback = false;
    std::uint16_t port = 0;
};

StreamListener::StreamListener() = default;
StreamListener::~StreamListener() { Close(); }
StreamListener::StreamListener(StreamListener&&) noexcept = default;
StreamListener& StreamListener::operator=(StreamListener&&) noexcept = default;

bool StreamListener::IsListening() const { return impl_ && impl_->s; }
bool StreamListener::IsLoopbackOnly() const { return impl_ && impl_->loopback; }
std::uint16_t StreamListener::Port() const { return impl_ ? impl_->port : 0; }

std::error_code StreamListener::Listen(const StreamAddress& address, const LocalSocketAccess&, int backlog,
                                       std::string& why) {
    // The old socket goes first, so a failed Listen leaves the listener closed, and listening
    // again on the same port does not collide with itself.
    Close();
    if (address.kind != StreamAddress::Kind::kTcp) return Errc(std::errc::address_family_not_supported);
    if (!StartWinsock()) return Errc(std::errc::network_down);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        why = "cannot resolve " + address.host;
        return Errc(std::errc::invalid_argument);
    }
    auto impl = std::make_unique<Impl>();
    std::error_code last = Errc(std::errc::address_not_available);
    // Addresses are tried in the resolver's order and the first that binds and listens wins; the
    // rest are left unused. If none works, the error of the last one tried is returned.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Socket s(::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
        if (!s) {
            last = SocketError();
            continue;
        }
        // No other process may bind the same port under this one.
        BOOL on = TRUE;
        ::setsockopt(s.Get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
        // The chain stops at the first failing call, so SocketError reports that call. It is read
        // before continue destroys s and closes the socket.
        if (::bind(s.Get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s.Get(), backlog) != 0 ||
            !SetNonBlocking(s.Get())) {
            last = SocketError();
            continue;
        }
        // The bound address is asked back from the system because a request for port 0 gets a port
        // chosen by bind; Port() then gives the real number.
        sockaddr_storage bound{};
        int size = sizeof bound;
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
        impl->loopback = IsLoopback(bound);
        impl->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                       : reinterpret_cast<sockaddr_in&>(bound).sin_port);
        impl->s = std::move(s);
        break;
    }
    ::freeaddrinfo(found);
    if (!impl->s) return last;
    impl_ = std::move(impl);
    return {};
}

// Does not wait: the listening socket is non-blocking, so with no client pending it returns
// resource_unavailable_try_again. On failure out is left as it was.
std::error_code StreamListener::Accept(StreamConnection& out) {
    if (!IsListening()) return Errc(std::errc::not_connected);
    Socket s(::accept(impl_->s.Get(), nullptr, nullptr));
    if (!s) return SocketError();
    if (!SetNonBlocking(s.Get())) return SocketError();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s.Get()), HANDLE_FLAG_INHERIT, 0);
    // Turns off Nagle's algorithm, so small writes are not held back until earlier data is
    // acknowledged.
    BOOL on = TRUE;
    ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    auto impl = std::make_unique<StreamConnection::Impl>();
    impl->s = std::move(s);
    out = StreamConnection(std::move(impl));
    return {};
}

// Drops the whole Impl, so Port() then gives 0 and IsLoopbackOnly() false.
void StreamListener::Close() { impl_.reset(); }

// ---- StreamWaiter: a loopback datagram socket sent to itself wakes it ----

struct StreamWaiter::Impl {
    Socket wake;
};

StreamWaiter::StreamWaiter() : impl_(std::make_unique<Impl>()) {
    if (!StartWinsock()) throw std::system_error(Errc(std::errc::network_down), "WSAStartup");
    Socket s(::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    // The port stays 0, so bind picks a free one; getsockname writes it back into self, and
    // connect then aims the socket at its own address. That order is required. Once connected,
    // Wake can send without an address, and datagrams from other senders are not delivered.
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof self;
    if (!s || ::bind(s.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&self), &size) != 0 ||
        ::connect(s.Get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || !SetNonBlocking(s.Get()))
        throw std::system_error(SocketError(), "the stream waiter's wake socket");
    impl_->wake = std::move(s);
}

StreamWaiter::~StreamWaiter() = default;

// Returns true only when a listener or connection is ready; a timeout, a failed poll and a bare
// Wake all return false with ready all zero. Null and closed entries are skipped and keep their 0.
bool StreamWaiter::Wait(std::span<StreamListener* const> listeners, std::span<StreamConnection* const> connections,
                        std::chrono::milliseconds timeout, std::vector<char>& ready) {
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> index;  // entry of `ready` for each entry of fds
    for (std::size_t i = 0; i < listeners.size(); ++i)
        if (listeners[i] != nullptr && listeners[i]->IsListening()) {
            fds.push_back({listeners[i]->Native()->s.Get(), POLLRDNORM, 0});
            index.push_back(i);
        }
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (connections[i] != nullptr && connections[i]->IsOpen()) {
            fds.push_back({connections[i]->Native()->s.Get(), POLLRDNORM, 0});
            // Connections follow the listeners in ready: with 2 listeners, connection 1 is entry
            // 3. Skipped entries make positions in fds differ from those in ready, hence the
            // index.
            index.push_back(listeners.size() + i);
        }
    fds.push_back({impl_->wake.Get(), POLLRDNORM, 0});
    ready.assign(listeners.size() + connections.size(), 0);
    const int n = PollFor(fds.data(), static_cast<ULONG>(fds.size()), timeout);
    if (n <= 0) return false;
    bool any = false;
    // The bound leaves out the last entry, the wake socket, which has no index. Hang-ups and
    // errors count as ready, so the caller's next call on that socket meets them.
    for (std::size_t i = 0; i + 1 < fds.size(); ++i)
        if ((fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0) {
            ready[index[i]] = 1;
            any = true;
        }
    if (fds.back().revents & POLLRDNORM) {
        char drain[64];
        // Takes every queued datagram, so several wakes merge into one and the next Wait does not
        // return for old ones. The loop ends because the socket is non-blocking.
        while (::recv(impl_->wake.Get(), drain, sizeof drain, 0) > 0) {
        }
    }
    return any;
}

void StreamWaiter::Wake() {
    // The datagram stays queued until a Wait drains it, so a wake sent before Wait begins is not
    // lost. The content does not matter, only that something arrives.
    const char one = 1;
    ::send(impl_->wake.Get(), &one, 1, 0);
}

}  // namespace Halvo::Platform
