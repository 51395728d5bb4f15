/*
 * Runs a command server on one dispatcher thread and a pool of workers. The dispatcher accepts
 * clients, reads without blocking and turns the bytes into commands; a connection with a whole
 * command goes through jobs_ to a worker, which runs the handler and writes the reply. A session
 * then returns through returned_ to wait for its next command, while other connections are closed.
 * Each connection has one owner at a time, so its fields need no lock; lock_ covers only the
 * queues. Listeners are added before Start, and Stop joins the threads before it clears what they
 * use.
 */
#include "ipc/stream_server.h"

#include <algorithm>
#include <cstdio>

namespace Halvo::Ipc {
namespace {

using Clock = std::chrono::steady_clock;

// What one connection is doing between its commands.
enum class Phase { kCommand, kStream, kDescriptor };

// Read in pieces of this size; at most kReadRound of them per connection
// and turn of the dispatcher, so that one fast sender cannot starve others.
constexpr std::size_t kReadPiece = 256 * 1024;
// Eight pieces of 256 KiB let one connection bring in at most 2 MiB before the next one has its
// turn.
constexpr int kReadRound = 8;

}  // namespace

// Held by exactly one of the dispatcher's lists, jobs_, a worker or returned_. Moving the
// unique_ptr under lock_ passes the right to touch the fields, so nobody may keep a reference
// after handing it on.
struct StreamServer::Connection {
    explicit Connection(std::atomic<std::uint64_t>& held) : buffered(held) {}
    // Wherever a connection is dropped (time-out, lost client, stop), its bytes leave the server's
    // count, which would otherwise stay too high and hold other streams back.
    ~Connection() { Release(); }
    // Gives back the stream bytes this connection counted.
    void Release() {
        buffered -= counted;
        // Zeroed so that a second call, such as the destructor's after a finished scan, subtracts
        // nothing.
        counted = 0;
    }
    std::atomic<std::uint64_t>& buffered;  // the server's count of stream bytes held
    std::uint64_t counted = 0;             // this connection's share of it
    Platform::StreamConnection socket;
    std::string input;  // bytes received and not used yet
    Phase phase = Phase::kCommand;
    StreamCommand command;
    std::unique_ptr<InstreamReader> stream;
    Platform::PassedFile file;
    bool inSession = false;
    std::uint64_t nextId = 0;  // of the command under way, in a session
    // Checked only while the dispatcher holds the connection; time spent queued or being scanned
    // does not count against the client.
    Clock::time_point deadline;
    // What the worker sends before closing, instead of running the command.
    std::string refusal;
    // Set by a refusal, a failed write or an exception; it ends a session too.
    bool closeAfter = false;
};

// Errors come before threats. One error and two threats give two lines with kStopAtFirst and three
// with the other modes; the OK line appears only when both lists are empty.
std::vector<std::string> ScanReplyLines(std::string_view path, ScanMode mode, const StreamScanReport& report) {
    std::vector<std::string> lines;
    for (const auto& [where, why] : report.errors) lines.push_back(ErrorLine(where.empty() ? path : where, why));
    for (const auto& [where, threat] : report.threats) {
        lines.push_back(FoundLine(where, threat));
        if (mode == ScanMode::kStopAtFirst) break;
    }
    if (lines.empty()) lines.push_back(OkLine(path));
    return lines;
}

StreamServer::StreamServer(StreamServerSettings settings, StreamHandlers handlers)
    : settings_(settings), handlers_(std::move(handlers)) {}

StreamServer::~StreamServer() { Stop(); }

// Must run before Start, since the dispatcher copies the listener pointers once, when it begins. A
// listener that fails is not kept.
std::error_code StreamServer::Listen(const Platform::StreamAddress& address,
                                     const Platform::LocalSocketAccess& access, std::string& why) {
    auto listener = std::make_unique<Platform::StreamListener>();
    const int backlog = static_cast<int>(std::min(settings_.maxConnections, 4096u));
    if (auto error = listener->Listen(address, access, backlog, why)) return error;
    listeners_.push_back(std::move(listener));
    return {};
}

void StreamServer::Start() {
    // A second Start does nothing. If creating a thread throws, started_ stays set, so Stop still
    // joins the threads that did start.
    if (started_.exchange(true)) return;
    stopping_ = false;
    dispatcher_ = std::thread([this] { DispatchLoop(); });
    // A setting of 0 still gives one worker, without which queued commands would never run.
    for (unsigned i = 0; i < std::max(1u, settings_.workers); ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void StreamServer::Stop() {
    if (!started_.exchange(false)) {
        listeners_.clear();
        return;
    }
    {
        // The flag is set under the lock so that a worker that has just tested its wait condition,
        // but does not sleep yet, cannot miss the notification.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    work_.notify_all();
    waiter_.Wake();
    if (dispatcher_.joinable()) dispatcher_.join();
    for (auto& w : workers_)
        if (w.joinable()) w.join();
    workers_.clear();
    // With all threads joined, what is left in the queues belongs to nobody. It is destroyed here
    // because each connection's destructor writes to buffered_, which as the last member is
    // destroyed before the queues.
    std::lock_guard<std::mutex> hold(lock_);
    connections_ = 0;
    jobs_.clear();
    returned_.clear();
    // Cleared only after the join, as the dispatcher uses raw pointers to these listeners.
    listeners_.clear();
}

std::string StreamServer::StatsText() const {
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        queued = jobs_.size();
    }
    const unsigned workers = std::max(1u, settings_.workers);
    // Capped so that the unsigned subtraction for the idle count cannot wrap. With 8 workers and 3
    // busy, the text says live 3, idle 5, max 8.
    const unsigned busy = std::min(busy_.load(), workers);
    char text[512];
    std::snprintf(text, sizeof text,
                  "POOLS: 1\n\nSTATE: VALID PRIMARY\nTHREADS: live %u  idle %u max %u idle-timeout %lld\n"
                  "QUEUE: %zu items\n\tSTATS 0.000000 \n\nMEMSTATS: heap N/A mmap N/A used N/A free N/A "
                  "releasable N/A pools 1 pools_used N/A pools_total N/A\nCONNECTIONS: %u max %u\nEND",
                  busy, workers - busy, workers,
                  static_cast<long long>(settings_.idleTimeout.count() / 1000), queued, connections_.load(),
                  settings_.maxConnections);
    return text;
}

void StreamServer::DispatchLoop() {
    std::vector<std::unique_ptr<Connection>> waiting;
    std::vector<std::unique_ptr<Connection>> back;
    std::vector<Platform::StreamListener*> listeners;
    for (auto& l : listeners_) listeners.push_back(l.get());
    std::vector<Platform::StreamConnection*> sockets;
    std::vector<char> ready;
    std::vector<char> piece(kReadPiece);
    // With the default 100 MiB stream size, twice that is 200 MiB, so the 256 MiB floor applies; a
    // 200 MiB limit would give 400 MiB.
    const std::uint64_t budget = settings_.bufferBudget != 0
                                     ? settings_.bufferBudget
                                     : std::max<std::uint64_t>(settings_.maxStreamSize * 2, 256ull << 20);
    Clock::time_point acceptPause;

    while (!stopping_) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Only moved out under the lock; Advance runs after it is released, because it takes
            // lock_ itself to queue a job and the mutex is not recursive.
            while (!returned_.empty()) {
                back.push_back(std::move(returned_.front()));
                returned_.pop_front();
            }
        }
        // Sessions that came back may hold their next command already.
        for (auto& c : back)
            if (!Advance(c, false)) waiting.push_back(std::move(c));
        back.clear();

        const auto now = Clock::now();
        // The wait lasts about a second at most, even with no deadline near, so the end of an
        // accept pause is noticed too.
        auto next = now + std::chrono::seconds(1);
        for (auto& c : waiting) {
            if (c->deadline <= now) {
                c.reset();  // timed out: dropped without a word
                connections_--;
                continue;
            }
            next = std::min(next, c->deadline);
        }
        // Closed entries are left null during the loop and removed here, so the iteration above
        // stays valid.
        std::erase(waiting, nullptr);

        // Streams are held in memory until scanned. Above the budget only the
        // stream nearest its end is read (the others wait, their time-outs
        // held), so that memory stays bounded and one stream always moves.
        sockets.clear();
        const bool overBudget = buffered_ >= budget;
        // Progress is judged by the bytes counted: of two streams with 40 and 70 MiB received, the
        // second goes on. Connections in other phases are still read.
        Connection* nearest = nullptr;
        if (overBudget)
            for (auto& c : waiting)
                if (c->phase == Phase::kStream && (nearest == nullptr || c->counted > nearest->counted))
                    nearest = c.get();
        for (auto& c : waiting) {
            const bool held = overBudget && c->phase == Phase::kStream && c.get() != nearest;
            // The server is the one not reading here, so the client must not time out for it.
            if (held) c->deadline = std::max(c->deadline, Clock::now() + settings_.commandTimeout);
            // A null entry keeps each index in sockets equal to the one in waiting, which the read
            // loop below depends on.
            sockets.push_back(held ? nullptr : &c->socket);
        }
        // During a pause the span is empty, so the results for connections start at
        // acceptFrom.size(), not at the number of listeners.
        const auto acceptFrom = Clock::now() < acceptPause ? std::span<Platform::StreamListener* const>()
                                                           : std::span<Platform::StreamListener* const>(listeners);
        // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the deadline. A
        // deadline already past becomes a wait of 0.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        if (!waiter_.Wait(acceptFrom, sockets, std::max(wait, std::chrono::milliseconds(0)), ready)) continue;
        if (stopping_) break;

        for (std::size_t i = 0; i < acceptFrom.size(); ++i) {
            if (!ready[i]) continue;
            // Take every client waiting; those above the cap are let go at once.
            for (int n = 0; n < 64; ++n) {
                Platform::StreamConnection accepted;
                if (const auto error = listeners[i]->Accept(accepted)) {
                    // Out of descriptors, say: the listener stays readable,
                    // so it is left alone a moment rather than polled hot.
                    if (error != std::errc::resource_unavailable_try_again)
                        acceptPause = Clock::now() + std::chrono::milliseconds(100);
                    break;
                }
                // The count includes clients queued or being served, not just those waiting. Only
                // this thread raises it, so the check and the increment cannot overshoot the cap.
                if (connections_ >= settings_.maxConnections) continue;
                auto c = std::make_unique<Connection>(buffered_);
                c->socket = std::move(accepted);
                c->deadline = Clock::now() + settings_.idleTimeout;
                connections_++;
                waiting.push_back(std::move(c));
            }
        }
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!ready[acceptFrom.size() + i]) continue;
            auto& c = waiting[i];
            bool gone = false;
            bool paused = false;
            for (int round = 0; round < kReadRound; ++round) {
                std::size_t got = 0;
                const auto error = c->socket.ReadSome(piece, got, std::chrono::milliseconds(0));
                if (error == std::errc::timed_out) {
                    paused = true;
                    break;
                }
                if (error) {
                    gone = paused = true;
                    break;
                }
                // A stream's bytes go to its reader straight from the read.
                std::size_t used = 0;
                // Direct feeding needs an empty input, or newer bytes would overtake older ones.
                // Once the reader wants no more, the rest goes to input, where it belongs to the
                // next command.
                if (c->phase == Phase::kStream && c->input.empty() &&
                    c->stream->CurrentState() == InstreamReader::State::kNeedMore)
                    c->stream->Feed(std::string_view(piece.data(), got), used);
                c->input.append(piece.data() + used, got - used);
                c->counted += got;
                buffered_ += got;
                // Only stream data renews the deadline. A command sent byte by byte gains no time
                // and must be whole within idleTimeout.
                if (c->phase == Phase::kStream) c->deadline = Clock::now() + settings_.commandTimeout;
            }
            // A whole command is answered even when the client has closed
            // its sending end after it; one cut short is dropped.
            if (!Advance(c, paused) && gone) {
                // Advance returned false, so the connection is still owned here and its client can
                // send nothing more to complete the command.
                c.reset();
                connections_--;
            }
        }
        std::erase(waiting, nullptr);
    }
    // The connections still waiting are closed as this function's locals are destroyed, so they
    // are uncounted here.
    connections_ -= static_cast<unsigned>(waiting.size());
}

// Called on the dispatcher thread only. On true, `c` is null and must not be used. One command at
// a time goes to a worker; anything sent after it stays in input until the session comes back,
// which keeps replies in order.
bool StreamServer::Advance(std::unique_ptr<Connection>& c, bool paused) {
    auto hand = [&] {
        {
            std::lock_guard<std::mutex> hold(lock_);
            jobs_.push_back(std::move(c));
        }
        work_.notify_one();
        return true;
    };
    // Even a refusal is written by a worker, since a write may block on a slow client and the
    // dispatcher must not.
    auto refuse = [&](std::string_view line) {
        c->refusal = std::string(line);
        c->closeAfter = true;
        return hand();
    };
    for (;;) {
        if (c->phase == Phase::kCommand) {
            StreamCommand command;
            std::size_t used = 0;
            const ParseResult parsed = ParseStreamCommand(c->input, paused, command, used);
            if (parsed == ParseResult::kNeedMore) return false;
            if (parsed == ParseResult::kTooLong) {
                // No command was parsed, so there is no framing of its own to answer with.
                c->command.framing = Framing::kNewline;
                return refuse(kCommandTooLong);
            }
            c->input.erase(0, used);
            c->command = std::move(command);
            // IDSESSION itself is not numbered, as inSession is still false here: a PING after it
            // gets 1 and the next command 2. Refused commands use up a number as well.
            if (c->inSession) ++c->nextId;
            const CommandKind kind = c->command.kind;
            if (kind == CommandKind::kUnknown) return refuse(kUnknownCommand);
            if (c->inSession && (!AllowedInSession(kind) || c->command.framing == Framing::kBare))
                return refuse(kInvalidInSession);
            if (kind == CommandKind::kIdSession) {
                c->inSession = true;
                c->deadline = Clock::now() + settings_.idleTimeout;
                continue;
            }
            if (kind == CommandKind::kEnd) {
                c.reset();
                connections_--;
                return true;
            }
            if (kind == CommandKind::kInstream) {
                c->stream = std::make_unique<InstreamReader>(settings_.maxStreamSize);
                c->phase = Phase::kStream;
                c->deadline = Clock::now() + settings_.commandTimeout;
                // Loops instead of returning, because the first stream bytes may already be in
                // input behind the command.
                continue;
            }
            if (kind == CommandKind::kFildes) {
                if (!c->socket.IsLocal())
                    return refuse(ErrorLine("FILDES", "descriptors can be passed on a local socket only"));
                c->phase = Phase::kDescriptor;
                c->deadline = Clock::now() + settings_.commandTimeout;
                continue;
            }
            return hand();
        }
        if (c->phase == Phase::kStream) {
            std::size_t used = 0;
            const auto state = c->stream->Feed(c->input, used);
            c->input.erase(0, used);
            if (state == InstreamReader::State::kNeedMore) return false;
            // The refusal closes the connection, since the unread remainder of the stream would
            // otherwise be parsed as commands.
            if (state == InstreamReader::State::kTooLarge) return refuse(kSizeLimitExceeded);
            return hand();
        }
        // Phase::kDescriptor: the descriptor comes with at least one byte.
        if (c->socket.TakePassedFile(c->file)) {
            // Drops just the byte that carried the descriptor; whatever follows it is the next
            // command.
            if (!c->input.empty()) c->input.erase(0, 1);
            return hand();
        }
        if (!c->input.empty()) return refuse(ErrorLine("FILDES", "no file descriptor received"));
        return false;
    }
}

void StreamServer::WorkerLoop() {
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> hold(lock_);
            work_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
            // Commands still queued at a stop are not started.
            if (stopping_) return;
            c = std::move(jobs_.front());
            jobs_.pop_front();
        }
        busy_++;
        try {
            Execute(*c);
        } catch (...) {
            // An exception leaving the thread function would end the process; here it costs only
            // this connection.
            c->closeAfter = true;
        }
        busy_--;
        if (!c->closeAfter && c->inSession && c->socket.IsOpen() && !stopping_) {
            // Everything is reset before the push, after which the dispatcher may use the
            // connection at once. Input is kept, as it may hold the next command.
            c->phase = Phase::kCommand;
            c->stream.reset();
            c->file = Platform::PassedFile();
            c->deadline = std::chrono::steady_clock::now() + settings_.idleTimeout;
            {
                std::lock_guard<std::mutex> hold(lock_);
                returned_.push_back(std::move(c));
            }
            // Without this the dispatcher could sleep on until its wait ran out before seeing the
            // session.
            waiter_.Wake();
            continue;
        }
        c->socket.ShutdownWrite();
        c.reset();
        connections_--;
    }
}

void StreamServer::Reply(Connection& c, std::string_view line) {
    const std::string framed =
        c.inSession ? FrameInSession(c.command.framing, c.nextId, line) : Frame(c.command.framing, line);
    // A reply cut short would leave a session's client out of step, so the connection is not
    // reused.
    if (c.socket.WriteAll(framed, settings_.commandTimeout)) c.closeAfter = true;
}

void StreamServer::Execute(Connection& c) {
    // Tested before the switch, because a refused connection's command may be unset or left from
    // an earlier one.
    if (!c.refusal.empty()) {
        Reply(c, c.refusal);
        c.closeAfter = true;
        return;
    }
    auto replyLines = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) Reply(c, line);
    };
    switch (c.command.kind) {
        case CommandKind::kPing:
            Reply(c, kPong);
            break;
        case CommandKind::kVersion:
            Reply(c, handlers_.version());
            break;
        case CommandKind::kVersionCommands:
            Reply(c, handlers_.version() + "| COMMANDS: " + std::string(kCommandList));
            break;
        case CommandKind::kStats:
            Reply(c, StatsText());
            break;
        case CommandKind::kReload:
            Reply(c, kReloading);
            c.socket.ShutdownWrite();
            handlers_.reload();
            break;
        case CommandKind::kShutdown:
            c.socket.ShutdownWrite();
            // This runs on a worker thread, so the handler must not call Stop itself: it would
            // join the thread it is running on.
            handlers_.shutdown();
            break;
        case CommandKind::kScan:
        case CommandKind::kContScan:
        case CommandKind::kMultiScan:
        case CommandKind::kAllMatchScan: {
            const ScanMode mode = c.command.kind == CommandKind::kScan       ? ScanMode::kStopAtFirst
                                  : c.command.kind == CommandKind::kMultiScan ? ScanMode::kMulti
                                  : c.command.kind == CommandKind::kAllMatchScan ? ScanMode::kAllMatch
                                                                                 : ScanMode::kContinue;
            replyLines(ScanReplyLines(c.command.argument, mode, handlers_.scanPath(c.command.argument, mode)));
            break;
        }
        case CommandKind::kInstream: {
            std::string content = std::move(c.stream->Content());
            c.stream.reset();
            const StreamScanReport report = handlers_.scanBytes(content, "stream");
            content = std::string();
            // Uncounted before replying, so that a client slow to read its reply does not keep
            // other streams held.
            c.Release();
            replyLines(ScanReplyLines("stream", ScanMode::kStopAtFirst, report));
            break;
        }
        case CommandKind::kFildes: {
            // Built while c.file still holds the descriptor; number 7 gives "fd[7]", used both for
            // the scan and in the reply.
            const std::string name = "fd[" + std::to_string(c.file.Number()) + "]";
            std::string content;
            bool truncated = false;
            if (auto error = c.file.ReadAll(settings_.maxStreamSize, content, truncated)) {
                Reply(c, ErrorLine(name, error == std::errc::invalid_argument ? "not a regular file"
                                                                              : "cannot be read: " + error.message()));
                break;
            }
            c.file = Platform::PassedFile();
            StreamScanReport report = handlers_.scanBytes(content, name);
            // A file longer than what is read is not reported clean.
            if (truncated && report.threats.empty())
                report.errors.emplace_back(name, "only the first " + std::to_string(content.size()) +
                                                     " bytes were read (the stream size limit)");
            // The error added for a truncated file makes the list non-empty, so no OK line is
            // produced.
            replyLines(ScanReplyLines(name, ScanMode::kStopAtFirst, report));
            break;
        }
        default:
            Reply(c, kUnknownCommand);
            c.closeAfter = true;
            break;
    }
}

}  // namespace Halvo::Ipc
