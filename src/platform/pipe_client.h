// The client end of message-mode named pipes ("\\.\pipe\NAME"): connect,
// send one request, receive one whole response. A client trusts only a
// server of its own user or an administrator's (root).
#ifndef HALVO_PLATFORM_PIPE_CLIENT_H_
#define HALVO_PLATFORM_PIPE_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// Not thread-safe; one object per connection.
class MessagePipeClient {
public:
    MessagePipeClient();
    ~MessagePipeClient();
    MessagePipeClient(const MessagePipeClient&) = delete;
    MessagePipeClient& operator=(const MessagePipeClient&) = delete;

    // Connects to the pipe `name`, waiting at most `timeout` (zero: without
    // limit) for a server too busy to take the connection. Errors:
    // std::errc::no_such_file_or_directory when no server has created the
    // pipe; std::errc::connection_refused when its socket is left but nobody
    // listens; std::errc::permission_denied when this user may not reach it;
    // std::errc::timed_out; std::errc::operation_not_permitted when the
    // server runs as a user who is neither this process's nor root (the
    // connection is dropped unused); std::errc::invalid_argument and
    // std::errc::filename_too_long when `name` is no pipe name of this
    // machine or too long for one.
    [[nodiscard]] std::error_code Connect(std::u16string_view name,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

    // Sends `message` as one message, within the time-out given to Connect.
    [[nodiscard]] std::error_code Send(std::string_view message);

    // Receives one whole message of any length. A `timeout` of zero waits
    // without limit. Errors: std::errc::timed_out; std::errc::connection_aborted
    // when the server closed the connection without answering.
    [[nodiscard]] std::error_code Receive(std::string& message, std::chrono::milliseconds timeout);

    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_PIPE_CLIENT_H_
