// A command server on a message pipe: one thread, one request handled at a
// time, one JSON request and one JSON response per connection. Clients wait
// for their requests side by side (each with its own read deadline), so a
// client that connects and sends nothing delays no other.
#ifndef HALVO_IPC_IPC_SERVER_H_
#define HALVO_IPC_IPC_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/pipe_server.h"

namespace Halvo::Ipc {

// How long a connected client may take to send its request; it is then let
// go unanswered.
inline constexpr std::chrono::milliseconds kRequestReadTimeout{5000};
// Pause before another try when the pipe cannot be created.
inline constexpr std::chrono::milliseconds kRetryDelay{1000};

// Turns a parsed request into its response. Runs on the server thread; may
// throw an exception of the standard family, which is answered.
using CommandHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

// What a command may ask about the client whose request it answers (see
// Platform::MessagePipeServer): why it lacks the server's own rights, and why
// it could not itself write `file` (or replace it); nullopt when it has them.
// `actAsClient` makes the calling thread act as the client (an error when it
// cannot) until `actAsSelf`.
struct ClientRights {
    std::function<std::optional<std::string>()> lacksServerRights;
    std::function<std::optional<std::string>(const std::filesystem::path& file, bool replace)> cannotWrite;
    std::function<std::error_code()> actAsClient;
    std::function<void()> actAsSelf;
};

// A handler that also looks at the client's rights.
using ClientCommandHandler =
    std::function<nlohmann::json(const nlohmann::json& request, const ClientRights& client)>;

// The response text to one request message: the message is cut at its first
// NUL byte, parsed as exactly one JSON value, handed to `handler`, and the
// result serialised compactly. Any exception on the way becomes
// {"error":TEXT,"success":false}, with the bytes of TEXT that are not valid
// UTF-8 replaced by U+FFFD so that the answer can always be written.
std::string AnswerRequest(std::string_view message, const CommandHandler& handler);
std::string AnswerRequest(std::string_view message, const ClientCommandHandler& handler,
                          const ClientRights& client);

// Serves the pipe on a thread of its own. Start and Stop may be called from
// any thread but the server's own; the handler runs only on the server
// thread, one request at a time. Nothing here logs.
// What a trial of the pipe found (IpcServer::Probe).
enum class PipeProbe {
    kFree,      // the pipe can be taken
    kBusy,      // another live server holds it; a server here takes over once that one ends
    kUnusable,  // it can never be taken here
};

class IpcServer {
public:
    // Tries to take the pipe `pipeName` as a server does when it starts, and
    // gives it up at once. For kUnusable, `reason` gets why, in the system's
    // terms. Throws std::system_error when the system has no wake signal to
    // give.
    static PipeProbe Probe(std::u16string_view pipeName, std::string& reason);

    // Serves the pipe `pipeName`; a request longer than `maxRequestBytes` is
    // not answered. Nothing is started. Throws std::system_error when the
    // system cannot provide the stop signal.
    IpcServer(std::u16string_view pipeName, std::size_t maxRequestBytes, CommandHandler handler,
              std::chrono::milliseconds readTimeout = kRequestReadTimeout);
    IpcServer(std::u16string_view pipeName, std::size_t maxRequestBytes, ClientCommandHandler handler,
              std::chrono::milliseconds readTimeout = kRequestReadTimeout);
    // Runs Stop.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Starts the server thread unless the server is running. Throws
    // std::system_error when the thread cannot be created.
    void Start();
    // Ends the server thread and waits for it: a wait for a client, a
    // pending read and the back-off end at once; a request being handled is
    // finished and answered first. Safe to repeat and on a server never
    // started. Called on the server thread it throws std::system_error
    // (resource_deadlock_would_occur).
    void Stop();
    bool IsRunning() const { return running_; }

    // Why the server cannot take its pipe at present ("the pipe ... is held
    // by process 1234 of user HOST\\x"), empty while it serves or before its
    // first try. The server keeps trying every kRetryDelay.
    std::string ListenProblem() const;
    // Called on the server thread when ListenProblem changes (with its new
    // text, empty once the pipe is taken). Set before Start.
    void SetListenReport(std::function<void(const std::string& problem)> report);

private:
    void ServerLoop();
    // Answers the request of `length` bytes in requestBuffer_.
    void HandleRequest(std::size_t length);
    // Stores `problem` as ListenProblem and reports it when it changed.
    void NoteListenProblem(const std::string& problem);

    const std::u16string pipeName_;
    // A request's bytes; used only by the server thread.
    std::string requestBuffer_;
    ClientCommandHandler handler_;
    // The client of the request being handled, asked through pipe_.
    ClientRights client_;
    mutable std::mutex problemMutex_;
    std::string listenProblem_;  // guarded by problemMutex_
    std::function<void(const std::string&)> listenReport_;
    const std::chrono::milliseconds readTimeout_;
    // The pipe; used only by the server thread, except Wake from Stop.
    Platform::MessagePipeServer pipe_;
    std::thread serverThread_;
    std::atomic<bool> running_{false};
};

}  // namespace Halvo::Ipc

#endif  // HALVO_IPC_IPC_SERVER_H_
