// The server end of message-mode named pipes ("\\.\pipe\NAME"): a
// connection carries whole messages, never a byte stream. Only the server's
// own user and administrators (root) are served; a second server never takes
// the name of a live one. The client end is pipe_client.h.
#ifndef HALVO_PLATFORM_PIPE_SERVER_H_
#define HALVO_PLATFORM_PIPE_SERVER_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// The server end of one pipe name, serving one client at a time.
//
// One thread drives it (Listen, WaitForClient, ReadMessage, WriteMessage,
// Disconnect, Close, Pause). Wake may be called from any other thread at any
// time: it ends the driving thread's current and later waits with
// std::errc::operation_canceled until ClearWake. Descriptors are
// close-on-exec; the object closes each one exactly once.
class MessagePipeServer {
public:
    // Creates the wake signal; throws std::system_error when the system has
    // none to give (out of descriptors). Nothing is listening yet.
    MessagePipeServer();
    // Runs Close.
    ~MessagePipeServer();
    MessagePipeServer(const MessagePipeServer&) = delete;
    MessagePipeServer& operator=(const MessagePipeServer&) = delete;

    // Takes the pipe `name` for this process and starts accepting clients:
    // creates the pipe folder with mode 0700 when it is missing, takes the
    // lock NAME.lock (held until Close), replaces a socket left behind by a
    // server that is gone, binds the socket with mode 0600 and listens.
    // Errors: std::errc::operation_not_permitted when the pipe folder is not
    // private (another user's, or open to others: nothing in it is used, and
    // it is not changed); std::errc::not_a_directory when the pipe folder's
    // name is not a folder (a link to one included);
    // std::errc::device_or_resource_busy while another live server
    // holds the name; std::errc::file_exists when something that is not a
    // socket has the socket's name; std::errc::invalid_argument when `name`
    // has no place on this machine; std::errc::filename_too_long when the
    // socket path does not fit a socket address; else the system's error.
    // A no-op when already listening.
    [[nodiscard]] std::error_code Listen(std::u16string_view name);
    bool IsListening() const;

    // What a Listen of `name` that failed with `error` means to a user, in
    // this system's terms ("the pipe folder /run/x is not private (...)"),
    // naming the folder or pipe concerned and what to do about it.
    static std::string ListenErrorText(std::u16string_view name, std::error_code error);

    // Blocks until a client connects and returns with it connected (a client
    // still connected from before is disconnected first). Clients whose
    // effective user is neither this process's nor root are disconnected
    // unanswered, and the wait goes on.
    [[nodiscard]] std::error_code WaitForClient();

    // At most this many connected clients wait for their requests at once
    // (WaitForRequest); further ones wait to be accepted.
    static constexpr std::size_t kMaxWaitingClients = 32;

    // Accepts clients and waits until one of them has sent its message, then
    // reads it into `buffer`, stores its size in `length` and makes that
    // client the connected one (a client still connected from before is let
    // go first; on Windows it keeps its connection until it has read what was
    // sent to it, at most a few seconds, while the others are served). Clients wait for their messages side by side, so
    // one that sends nothing holds up no other: each is disconnected
    // unanswered once `timeout` has passed since it connected, when it hangs
    // up, or when its message is longer than `buffer`. The one that sent
    // first is taken first. Clients of other users are refused as by
    // WaitForClient. Errors: std::errc::operation_canceled when woken, or
    // the system's error of the listening socket itself.
    std::error_code WaitForRequest(std::span<char> buffer, std::size_t& length,
                                   std::chrono::milliseconds timeout);

    // Reads the connected client's next message into `buffer` and stores its
    // size in `length`. Errors: std::errc::message_size when the message is
    // longer than `buffer` (nothing is read); std::errc::timed_out when no
    // message arrives within `timeout`; std::errc::connection_aborted when the
    // client closed its end; std::errc::not_connected without a client.
    [[nodiscard]] std::error_code ReadMessage(std::span<char> buffer, std::size_t& length,
                                std::chrono::milliseconds timeout);

    // Sends `message` to the connected client as one message. What was sent
    // stays readable by the client after Disconnect and Close. Bounded by a
    // send time-out of a few seconds.
    [[nodiscard]] std::error_code WriteMessage(std::string_view message);

    // Why the connected client lacks the rights this server has (nullopt
    // when it has them), for requests that act with the server's rights. On
    // Windows the client's token (by impersonation, else through its process)
    // must be of an integrity no lower than the server's and, when the
    // server's token is an administrator's, an administrator's too
    // (RightsShortfall); a token that cannot be read is refused. Elsewhere
    // every client served (the server's own user or root) has them.
    std::optional<std::string> ClientLacksServerRights();

    // Why the connected client could not itself create `file` (or, with
    // `replace`, replace it); nullopt when it could. On Windows the folder
    // (or the file) is opened for that while impersonating the client.
    // Elsewhere every client served has the server's rights or more.
    std::optional<std::string> ClientCannotWrite(const std::filesystem::path& file, bool replace);

    // Makes the calling thread act as the connected client until
    // StopActingAsClient: on Windows by impersonation, so that what the
    // thread opens, creates or renames meanwhile is allowed or refused by the
    // client's own rights and made in its name. Elsewhere nothing changes
    // (every client served has the server's rights or more). Errors:
    // not_connected without a client; else the system's error.
    std::error_code ActAsClient();
    void StopActingAsClient();

    // After Listen gave device_or_resource_busy: who holds the name, as far
    // as the system tells ("process 1234 of user HOST\ana"), else empty.
    std::string NameHolder() const;

    // Drops the connection to the current client, if any.
    void Disconnect();

    // Disconnects, removes the socket, stops listening and gives up the name.
    void Close();

    // Waits `duration` on the steady clock; returns early, with true, when
    // woken.
    bool Pause(std::chrono::milliseconds duration);

    void Wake();
    void ClearWake();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_PIPE_SERVER_H_
