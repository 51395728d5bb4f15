// The scanning daemon's wire protocol, without any I/O or engine: commands
// framed by a NUL ("zPING\0"), by a newline ("nPING\n") or bare ("PING",
// "SCAN /a\n"); replies framed as their command was; the INSTREAM chunk
// format (a 4-byte big-endian length before each chunk, 0 ending the
// stream); the numbered replies of an IDSESSION.
#ifndef HALVO_IPC_STREAM_PROTOCOL_H_
#define HALVO_IPC_STREAM_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Halvo::Ipc {

// How a command was terminated, and so how its replies are.
enum class Framing {
    kNul,      // "z" prefix: ends at NUL, replies end in NUL
    kNewline,  // "n" prefix: ends at newline, replies end in newline
    kBare,     // no prefix: ends at newline or is a lone command word; replies end in newline
};

enum class CommandKind {
    kUnknown,
    kPing,
    kVersion,
    kVersionCommands,
    kReload,
    kShutdown,
    kScan,
    kContScan,
    kMultiScan,
    kAllMatchScan,
    kInstream,
    kFildes,
    kStats,
    kIdSession,
    kEnd,
};

struct StreamCommand {
    Framing framing = Framing::kBare;
    CommandKind kind = CommandKind::kUnknown;
    std::string argument;  // the path of the scan commands
};

// The longest command line read (path included).
inline constexpr std::size_t kMaxCommandLength = 8192;

enum class ParseResult {
    kNeedMore,  // no whole command yet
    kCommand,   // `out` holds one; `consumed` bytes of the input were used
    kTooLong,   // more than kMaxCommandLength bytes without an end
};

// Reads the command at the start of `input`. A command that is named but
// not known, one that lacks its path or has one it takes none, and one
// that must be prefixed and is not, all come out as kUnknown (answered
// "UNKNOWN COMMAND"). `paused`: `input` is all the client has sent and it
// is waiting; a bare command without its line end is then taken whole.
ParseResult ParseStreamCommand(std::string_view input, bool paused, StreamCommand& out, std::size_t& consumed);

// Whether `kind` may be sent inside an IDSESSION.
bool AllowedInSession(CommandKind kind);

// `line` followed by the terminator of `framing`.
std::string Frame(Framing framing, std::string_view line);
// A reply inside a session: "ID: line" with the terminator.
std::string FrameInSession(Framing framing, std::uint64_t id, std::string_view line);

// Replies of the scans ("PATH: OK", "PATH: NAME FOUND", "PATH: REASON
// ERROR"). Line ends and NULs in names and reasons become '?', so that no
// reply can end early or forge another.
std::string OkLine(std::string_view path);
std::string FoundLine(std::string_view path, std::string_view threat);
std::string ErrorLine(std::string_view path, std::string_view reason);

// The fixed replies.
inline constexpr std::string_view kPong = "PONG";
inline constexpr std::string_view kReloading = "RELOADING";
inline constexpr std::string_view kShutdownReply = "SHUTDOWN";
inline constexpr std::string_view kUnknownCommand = "UNKNOWN COMMAND";
inline constexpr std::string_view kSizeLimitExceeded = "INSTREAM size limit exceeded. ERROR";
inline constexpr std::string_view kInvalidInSession = "Command invalid inside IDSESSION. ERROR";
inline constexpr std::string_view kCommandTooLong = "COMMAND TOO LONG. ERROR";
// The command names listed by VERSIONCOMMANDS.
inline constexpr std::string_view kCommandList =
    "SCAN QUIT RELOAD PING CONTSCAN VERSIONCOMMANDS VERSION END SHUTDOWN MULTISCAN FILDES STATS IDSESSION "
    "INSTREAM ALLMATCHSCAN";

// Collects an INSTREAM's bytes from its chunks as they arrive.
class InstreamReader {
public:
    // Streams longer than `limit` bytes are refused.
    explicit InstreamReader(std::uint64_t limit) : limit_(limit) {}

    enum class State { kNeedMore, kDone, kTooLarge };
    // Takes what it can of `input` (which may end anywhere, also inside a
    // length) and returns how many bytes it used in `consumed`; bytes after
    // the ending zero-length chunk are left for the next command.
    State Feed(std::string_view input, std::size_t& consumed);
    State CurrentState() const { return state_; }

    // The stream's bytes so far.
    std::string& Content() { return content_; }

private:
    std::uint64_t limit_;
    State state_ = State::kNeedMore;
    unsigned char length_[4] = {};
    std::size_t lengthHave_ = 0;
    std::uint64_t chunkLeft_ = 0;
    bool inChunk_ = false;
    std::string content_;
};

}  // namespace Halvo::Ipc

#endif  // HALVO_IPC_STREAM_PROTOCOL_H_
