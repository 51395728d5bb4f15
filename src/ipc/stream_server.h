// The scanning daemon's server: listens on stream sockets, reads commands
// and their data (an INSTREAM's chunks, a passed descriptor) for every
// client on one thread that never blocks on a client, runs each command on
// a bounded pool of workers through the handlers it is given (it knows
// nothing of the engine), and writes the replies.
#ifndef HALVO_IPC_STREAM_SERVER_H_
#define HALVO_IPC_STREAM_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "ipc/stream_protocol.h"
#include "platform/stream_socket.h"

namespace Halvo::Ipc {

struct StreamServerSettings {
    // Threads that run commands (scans) at once.
    unsigned workers = 8;
    // Clients connected at once; one more is disconnected at once.
    unsigned maxConnections = 200;
    // A client is disconnected when it sends no whole command for this long
    // (between the commands of a session too).
    std::chrono::milliseconds idleTimeout{30'000};
    // ... or stops sending the data of a command (an INSTREAM's chunks, a
    // descriptor) for this long, or stops reading its reply.
    std::chrono::milliseconds commandTimeout{30'000};
    // The longest INSTREAM accepted, and the most read of a passed file.
    std::uint64_t maxStreamSize = 100ull * 1024 * 1024;
    // Bytes of all clients read and not scanned yet; above it, only the
    // stream nearest its end is read on. 0: twice maxStreamSize, at least
    // 256 MiB.
    std::uint64_t bufferBudget = 0;
};

// What a scan found, for the replies.
struct StreamScanReport {
    // Infected files, in the order found: path and threat name.
    std::vector<std::pair<std::string, std::string>> threats;
    // Paths that could not be checked, and why (path empty: the scan as a whole).
    std::vector<std::pair<std::string, std::string>> errors;
};

enum class ScanMode { kStopAtFirst, kContinue, kMulti, kAllMatch };

// The reply lines of a scan of `path`: one line for each path that could not
// be checked, then each threat (only the first with kStopAtFirst), and
// "PATH: OK" when neither.
std::vector<std::string> ScanReplyLines(std::string_view path, ScanMode mode, const StreamScanReport& report);

// The commands' work. Each is called on a worker thread, several at once;
// each must be set.
struct StreamHandlers {
    // A file or a folder with its subfolders; `path` as the client sent it.
    std::function<StreamScanReport(std::string_view path, ScanMode mode)> scanPath;
    // Bytes held in memory, reported as the file `name` ("stream", "fd[5]").
    std::function<StreamScanReport(std::string_view content, std::string_view name)> scanBytes;
    // The VERSION reply.
    std::function<std::string()> version;
    // Reloads the signatures (called after RELOADING was sent).
    std::function<void()> reload;
    // Asks the owner to stop the server (after the reply was sent).
    std::function<void()> shutdown;
};

class StreamServer {
public:
    StreamServer(StreamServerSettings settings, StreamHandlers handlers);
    // Runs Stop.
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Listens at `address` (before Start). Errors as
    // StreamListener::Listen, with `why` for the message.
    [[nodiscard]] std::error_code Listen(const Platform::StreamAddress& address,
                                         const Platform::LocalSocketAccess& access, std::string& why);
    // The listeners so far, in the order added (to read their ports).
    const std::vector<std::unique_ptr<Platform::StreamListener>>& Listeners() const { return listeners_; }

    // Starts the threads. Throws std::system_error when one cannot start.
    void Start();
    // Stops accepting, disconnects every client (a command under way is
    // finished and answered first), joins the threads and removes the local
    // sockets. Safe to call twice, from any thread but a handler's.
    void Stop();

    // The STATS reply (without its terminator).
    std::string StatsText() const;

private:
    struct Connection;
    void DispatchLoop();
    void WorkerLoop();
    // Reads commands from what `c` has sent (`paused`: all it has sent so
    // far); true when it went to a worker or was closed, false when it
    // waits for more.
    bool Advance(std::unique_ptr<Connection>& c, bool paused);
    void Execute(Connection& c);
    void Reply(Connection& c, std::string_view line);

    const StreamServerSettings settings_;
    const StreamHandlers handlers_;
    std::vector<std::unique_ptr<Platform::StreamListener>> listeners_;
    Platform::StreamWaiter waiter_;

    std::atomic<bool> stopping_{false};
    std::atomic<bool> started_{false};
    std::thread dispatcher_;
    std::vector<std::thread> workers_;

    mutable std::mutex lock_;  // guards the two queues below
    std::condition_variable work_;
    std::deque<std::unique_ptr<Connection>> jobs_;       // to the workers
    std::deque<std::unique_ptr<Connection>> returned_;   // sessions back to the dispatcher
    std::atomic<unsigned> connections_{0};
    std::atomic<unsigned> busy_{0};
    std::atomic<std::uint64_t> buffered_{0};  // stream bytes held, read and not yet scanned
};

}  // namespace Halvo::Ipc

#endif  // HALVO_IPC_STREAM_SERVER_H_
