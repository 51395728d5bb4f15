/*
 * Turns the bytes a client sends into commands and streamed content, and scan results into reply
 * lines. ParseStreamCommand finds where a command ends and lets Classify match it against the
 * command table; the framing it records is what Frame needs for the reply. The parser keeps
 * nothing between calls, so the caller holds on to unused input and drops the bytes reported in
 * `consumed`. InstreamReader does keep its place between calls, so content can arrive in pieces of
 * any size.
 */
#include "ipc/stream_protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace Halvo::Ipc {
namespace {

struct CommandName {
    std::string_view name;
    CommandKind kind;
    bool takesPath;
    bool needsPrefix;  // refused bare
};

// A new command needs a row here and, if sessions may use it, a case in AllowedInSession.
constexpr std::array<CommandName, 14> kCommands{{
    {"PING", CommandKind::kPing, false, false},
    {"VERSION", CommandKind::kVersion, false, false},
    {"VERSIONCOMMANDS", CommandKind::kVersionCommands, false, true},
    {"RELOAD", CommandKind::kReload, false, false},
    {"SHUTDOWN", CommandKind::kShutdown, false, false},
    {"SCAN", CommandKind::kScan, true, false},
    {"CONTSCAN", CommandKind::kContScan, true, false},
    {"MULTISCAN", CommandKind::kMultiScan, true, false},
    {"ALLMATCHSCAN", CommandKind::kAllMatchScan, true, true},
    {"INSTREAM", CommandKind::kInstream, false, true},
    {"FILDES", CommandKind::kFildes, false, false},
    {"STATS", CommandKind::kStats, false, false},
    {"IDSESSION", CommandKind::kIdSession, false, true},
    {"END", CommandKind::kEnd, false, true},
}};

// The match is exact and case-sensitive: "ping" finds nothing. The result points into the constant
// table, so it stays valid.
const CommandName* FindWord(std::string_view word) {
    for (const CommandName& c : kCommands)
        if (c.name == word) return &c;
    return nullptr;
}

// Resets `out` first and sets the kind last, so each early return leaves kUnknown with the framing
// already filled in for the reply. Only the first space separates: "SCAN /a b" gives the argument
// "/a b", while "PING " is refused because of its trailing space.
void Classify(std::string_view line, Framing framing, StreamCommand& out) {
    out = StreamCommand{};
    out.framing = framing;
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const CommandName* command = FindWord(word);
    if (command == nullptr) return;
    if (command->needsPrefix && framing == Framing::kBare) return;
    if (command->takesPath) {
        if (space == std::string_view::npos || space + 1 >= line.size()) return;
        out.argument = std::string(line.substr(space + 1));
    } else if (space != std::string_view::npos) {
        return;
    }
    out.kind = command->kind;
}

// Replaces byte for byte, so the text keeps its length: "a\nb" becomes "a?b".
std::string Clean(std::string_view text) {
    std::string out(text);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; }, '?');
    return out;
}

}  // namespace

ParseResult ParseStreamCommand(std::string_view input, bool paused, StreamCommand& out, std::size_t& consumed) {
    consumed = 0;
    if (input.empty()) return ParseResult::kNeedMore;
    Framing framing = Framing::kBare;
    std::size_t start = 0;
    char end = '\n';
    // The prefixes are lower case and the command names upper case, so a prefix cannot be mistaken
    // for the start of a bare command.
    if (input.front() == 'z') {
        framing = Framing::kNul;
        start = 1;
        end = '\0';
    } else if (input.front() == 'n') {
        framing = Framing::kNewline;
        start = 1;
    }
    // With NUL framing a newline does not end the command, so a path sent that way may contain
    // one.
    const auto stop = input.find(end, start);
    if (stop == std::string_view::npos) {
        // Bare commands come without a line end from some clients ("PING",
        // "MULTISCAN /a" in one write): a known word is taken as it stands,
        // and other bare text once the client pauses after it.
        if (framing == Framing::kBare && input.size() <= kMaxCommandLength) {
            const CommandName* word = FindWord(input);
            // A word that takes a path has to wait, since "SCAN" may be followed by the rest of
            // its line. A prefixed command never gets here and waits for its terminator even when
            // the client pauses.
            if ((word != nullptr && !word->takesPath && !word->needsPrefix) || paused) {
                Classify(input, framing, out);
                consumed = input.size();
                return ParseResult::kCommand;
            }
        }
        // `consumed` is still 0 in both cases; after kNeedMore the caller passes the same bytes
        // again with more behind them.
        return input.size() > kMaxCommandLength ? ParseResult::kTooLong : ParseResult::kNeedMore;
    }
    if (stop - start > kMaxCommandLength) return ParseResult::kTooLong;
    std::string_view line = input.substr(start, stop - start);
    // Lets "PING\r\n" match as "PING". Under NUL framing the carriage return stays, as it may
    // belong to the path.
    if (framing != Framing::kNul && line.ends_with('\r')) line.remove_suffix(1);
    Classify(line, framing, out);
    // `stop` counts from the start of the input, prefix included: for "zPING\0" it is 5, and 6
    // bytes are consumed.
    consumed = stop + 1;
    return ParseResult::kCommand;
}

bool AllowedInSession(CommandKind kind) {
    switch (kind) {
        case CommandKind::kPing:
        case CommandKind::kVersion:
        case CommandKind::kVersionCommands:
        case CommandKind::kScan:
        case CommandKind::kInstream:
        case CommandKind::kFildes:
        case CommandKind::kStats:
        case CommandKind::kEnd:
            return true;
        // Refuses by default, so a kind added to the enum stays barred from sessions until it is
        // listed above.
        default:
            return false;
    }
}

std::string Frame(Framing framing, std::string_view line) {
    std::string out(line);
    // The NUL becomes part of the string's size, so the reply has to be sent by its length and not
    // as a C string.
    out.push_back(framing == Framing::kNul ? '\0' : '\n');
    return out;
}

std::string FrameInSession(Framing framing, std::uint64_t id, std::string_view line) {
    return Frame(framing, std::to_string(id) + ": " + std::string(line));
}

std::string OkLine(std::string_view path) { return Clean(path) + ": OK"; }

std::string FoundLine(std::string_view path, std::string_view threat) {
    return Clean(path) + ": " + Clean(threat) + " FOUND";
}

std::string ErrorLine(std::string_view path, std::string_view reason) {
    return Clean(path) + ": " + Clean(reason) + " ERROR";
}

// Alternates between gathering a four-byte length and copying that many bytes. If 00 00 00 03 'a'
// 'b' arrives first, 6 bytes are used and one is still owed; 'c' 00 00 00 00 then completes the
// stream. Once the state is kDone or kTooLarge, further calls use nothing and return the same
// state.
InstreamReader::State InstreamReader::Feed(std::string_view input, std::size_t& consumed) {
    consumed = 0;
    while (state_ == State::kNeedMore && consumed < input.size()) {
        if (inChunk_) {
            // The minimum is taken in 64 bits and cannot exceed the input left, so the cast loses
            // nothing.
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, input.size() - consumed));
            content_.append(input.data() + consumed, take);
            consumed += take;
            chunkLeft_ -= take;
            if (chunkLeft_ == 0) inChunk_ = false;
            continue;
        }
        length_[lengthHave_++] = static_cast<unsigned char>(input[consumed++]);
        if (lengthHave_ < 4) continue;
        lengthHave_ = 0;
        // Each byte is widened before its shift, because a high byte of 0x80 or more would
        // overflow an int. 00 00 01 02 gives 258.
        const std::uint64_t length = (std::uint64_t{length_[0]} << 24) | (std::uint64_t{length_[1]} << 16) |
                                     (std::uint64_t{length_[2]} << 8) | std::uint64_t{length_[3]};
        if (length == 0) {
            state_ = State::kDone;
            break;
        }
        // Refused on the length alone: the chunk is never read.
        if (length > limit_ - std::min<std::uint64_t>(limit_, content_.size())) {
            state_ = State::kTooLarge;
            break;
        }
        chunkLeft_ = length;
        inChunk_ = true;
    }
    return state_;
}

}  // namespace Halvo::Ipc
