// What the two ends of a message pipe share.
#include "platform/linux/pipe_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform::Linux {

// Reads errno, so it must run straight after the failed recv, before another call can change it.
std::error_code ReceiveError() {
    if (errno == ECONNRESET) return std::make_error_code(std::errc::connection_aborted);
    return LastError();
}

std::error_code SocketAddress(const std::filesystem::path& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The >= leaves room for the terminating NUL, which the copy below includes: with Linux's
    // 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (text.size() >= sizeof address.sun_path)
        return std::make_error_code(std::errc::filename_too_long);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return {};
}

std::error_code ResolvePipe(std::u16string_view name, std::filesystem::path& out) {
    auto native = ToNative(name);
    // A path that ends in a separator has an empty filename and so names no socket.
    if (!native || native->filename().empty())
        return std::make_error_code(std::errc::invalid_argument);
    out = std::move(*native);
    return {};
}

bool PeerUser(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t size = sizeof cred;
    // On failure `uid` keeps the caller's value, so the result must be checked before it is used.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred)
        return false;
    uid = cred.uid;
    return true;
}

std::error_code SendOne(int fd, std::string_view message) {
    // A message must fit the send buffer whole; widen it for a large one.
    int sndbuf = 0;
    socklen_t optlen = sizeof sndbuf;
    // Linux reports twice the size that was asked for, hence the halving. With 212992 reported, a
    // message of 110000 bytes needs 114096, more than 106496, so 114096 is requested. The 1 << 30
    // bound keeps the cast to int in range.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) == 0 &&
        message.size() + 4096 > static_cast<std::size_t>(sndbuf) / 2 &&
        message.size() < (std::size_t{1} << 30)) {
        const int wanted = static_cast<int>(message.size() + 4096);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
    const ssize_t n = RetryOnEintr([&] { return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL); });
    if (n < 0) return LastError();
    if (static_cast<std::size_t>(n) != message.size()) return std::make_error_code(std::errc::message_size);
    return {};
}

}  // namespace Halvo::Platform::Linux
