// What the two ends of a message pipe share: the socket a pipe name maps to,
// the peer's user, one message sent whole.
#ifndef HALVO_PLATFORM_LINUX_PIPE_SOCKET_H_
#define HALVO_PLATFORM_LINUX_PIPE_SOCKET_H_

#include <sys/types.h>
#include <sys/un.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace Halvo::Platform::Linux {

// The error of a failed recv: a peer that closed its end with messages still
// unread in its queue leaves ECONNRESET rather than an orderly end; both
// mean it is gone (std::errc::connection_aborted).
std::error_code ReceiveError();

// The socket of the pipe `name` ("\\.\pipe\NAME": PipeFolder()/NAME);
// std::errc::invalid_argument when it has no place on this machine.
std::error_code ResolvePipe(std::u16string_view name, std::filesystem::path& out);

// `path` as a socket address; std::errc::filename_too_long when it does not
// fit.
std::error_code SocketAddress(const std::filesystem::path& path, sockaddr_un& address);

// The effective user of the process at the other end of `fd`.
bool PeerUser(int fd, uid_t& uid);

// Sends `message` as one message, widening the send buffer for a large one.
std::error_code SendOne(int fd, std::string_view message);

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_PIPE_SOCKET_H_
