// Byte-stream sockets for the scanning daemon: listeners on a local socket
// path ("unix:PATH", POSIX only) or a TCP address ("tcp:HOST:PORT"), the
// connections they accept, descriptors passed along a local connection, and
// one wait over many of them. All sockets are non-blocking and
// close-on-exec; each object closes its socket exactly once.
#ifndef HALVO_PLATFORM_STREAM_SOCKET_H_
#define HALVO_PLATFORM_STREAM_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Halvo::Platform {

// Where a listener listens.
struct StreamAddress {
    enum class Kind { kUnix, kTcp };
    Kind kind = Kind::kTcp;
    std::string path;  // kUnix: the socket's native path
    std::string host;  // kTcp: name or numeric address ("127.0.0.1", "::1", "0.0.0.0")
    std::uint16_t port = 0;
    // As written by the user, for messages.
    std::string text;
};

// Parses "unix:PATH" (an absolute path) or "tcp:HOST:PORT" ("tcp:PORT" and
// "tcp::PORT" are loopback, 127.0.0.1; an IPv6 host is written in brackets,
// "tcp:[::1]:3310"). False with `why` set for anything else.
bool ParseStreamAddress(std::string_view text, StreamAddress& out, std::string& why);

// Who may connect to a local socket: the socket file's group (empty: the
// server's own) and mode (permission bits, e.g. 0660).
struct LocalSocketAccess {
    std::string group;
    std::uint32_t mode = 0660;
};

// A file whose descriptor a client passed along a local connection. Owned
// by this object; closed when it is destroyed.
class PassedFile {
public:
    PassedFile();
    ~PassedFile();
    PassedFile(PassedFile&&) noexcept;
    PassedFile& operator=(PassedFile&&) noexcept;
    PassedFile(const PassedFile&) = delete;
    PassedFile& operator=(const PassedFile&) = delete;

    // The number of the descriptor in this process, for messages ("fd[12]").
    int Number() const;
    // Reads the file from its start into `out`, at most `limit` bytes, and
    // sets `truncated` when it holds more. Only regular files are read:
    // std::errc::invalid_argument for anything else (a pipe, a socket, a
    // device), which could keep the reader waiting.
    [[nodiscard]] std::error_code ReadAll(std::uint64_t limit, std::string& out, bool& truncated);

    struct Impl;
    explicit PassedFile(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// One accepted connection.
class StreamConnection {
public:
    StreamConnection();
    ~StreamConnection();
    StreamConnection(StreamConnection&&) noexcept;
    StreamConnection& operator=(StreamConnection&&) noexcept;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    bool IsOpen() const;
    // Whether it came through a local socket (descriptors can be passed).
    bool IsLocal() const;

    // Reads what has arrived, waiting at most `timeout` for the first byte
    // (0: not at all), into `buffer`; `got` is the number of bytes read.
    // Descriptors that arrive with the bytes are kept for TakePassedFile.
    // Errors: std::errc::timed_out when nothing arrived in time (got 0);
    // std::errc::connection_aborted when the peer closed its end.
    [[nodiscard]] std::error_code ReadSome(std::span<char> buffer, std::size_t& got,
                                           std::chrono::milliseconds timeout);

    // Sends all of `data`; std::errc::timed_out when the peer stops reading
    // for longer than `timeout`, connection_aborted when it is gone.
    [[nodiscard]] std::error_code WriteAll(std::string_view data, std::chrono::milliseconds timeout);

    // The oldest descriptor received and not taken yet; false when none.
    bool TakePassedFile(PassedFile& out);

    // Ends the sending direction, so that the peer reads the end of the
    // stream after what was sent.
    void ShutdownWrite();
    void Close();

    struct Impl;
    explicit StreamConnection(std::unique_ptr<Impl> impl);
    Impl* Native() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

class StreamListener {
public:
    StreamListener();
    ~StreamListener();
    StreamListener(StreamListener&&) noexcept;
    StreamListener& operator=(StreamListener&&) noexcept;
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // Binds and listens at `address` with a backlog of `backlog`. A local
    // socket's file is given `access` before the first client can connect;
    // a socket file left by a server that is gone is replaced, anything
    // else at that path is left alone (std::errc::file_exists), and a live
    // server there gives std::errc::address_in_use. Errors name no path:
    // the caller adds it. `why` gets a text for errors of name resolution
    // and unknown groups.
    [[nodiscard]] std::error_code Listen(const StreamAddress& address, const LocalSocketAccess& access,
                                         int backlog, std::string& why);
    bool IsListening() const;
    // True for a TCP listener bound to a loopback address only.
    bool IsLoopbackOnly() const;
    // The bound TCP port (for "tcp:127.0.0.1:0"), 0 for a local socket.
    std::uint16_t Port() const;

    // Accepts one waiting client; std::errc::resource_unavailable_try_again
    // when none is waiting.
    [[nodiscard]] std::error_code Accept(StreamConnection& out);

    // Stops listening; a local socket's file is removed.
    void Close();

    struct Impl;
    Impl* Native() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// One thread's wait for any of several listeners and connections to become
// readable. Wake may be called from any thread.
class StreamWaiter {
public:
    StreamWaiter();
    ~StreamWaiter();
    StreamWaiter(const StreamWaiter&) = delete;
    StreamWaiter& operator=(const StreamWaiter&) = delete;

    // Waits at most `timeout` until one of `listeners` has a client waiting
    // or one of `connections` has bytes (or its end) to read; sets the
    // flags of `ready` (listeners first, then connections) of those that
    // do. Returns false when woken or timed out with nothing ready.
    bool Wait(std::span<StreamListener* const> listeners, std::span<StreamConnection* const> connections,
              std::chrono::milliseconds timeout, std::vector<char>& ready);
    // Ends the current or next Wait early.
    void Wake();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_STREAM_SOCKET_H_
