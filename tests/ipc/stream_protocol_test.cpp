// The stream protocol's parsing and framing, without sockets.
#include "ipc/stream_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/stream_server.h"

namespace Halvo::Ipc {
namespace {

using namespace std::string_literals;

// Exercises command parsing, reply framing and chunk reassembly on byte strings held in memory,
// with the exact result written beside each input. The parser test walks a table, and a row's
// command fields and byte count are compared only when the row yields a command. The reply tests
// compare whole lines, including how terminator bytes inside names are replaced. The stream tests
// put a length before each piece of data with a small helper and feed the bytes to a new reader
// for each case, so no test depends on another.
struct ParseCase {
    std::string input;
    // Stands for a client that has stopped sending for now. With it true, bare "MULTISCAN /a b"
    // counts as complete; with it false, "SCAN /a b" still needs more.
    bool paused;
    ParseResult result;
    CommandKind kind;
    Framing framing;
    std::string argument;
    // Counts the prefix and the terminator too: "zPING\0" is 1 + 4 + 1 = 6. Bytes of a following
    // command or stream are left out, so "zINSTREAM\0" takes 10 and leaves the four zero bytes
    // behind it.
    std::size_t consumed;
};

TEST(StreamProtocolTest, ParsesEachFramingAndRefusesWhatTheProtocolForbids) {
    // Inputs holding a NUL need the s suffix: a plain literal would convert to a string that stops
    // at its first NUL and so lose the terminator under test.
    const std::vector<ParseCase> cases = {
        {"zPING\0"s, false, ParseResult::kCommand, CommandKind::kPing, Framing::kNul, "", 6},
        {"nPING\n", false, ParseResult::kCommand, CommandKind::kPing, Framing::kNewline, "", 6},
        {"nPING\r\n", false, ParseResult::kCommand, CommandKind::kPing, Framing::kNewline, "", 7},
        // A lone bare word needs no terminator; bare text with a path is
        // taken once the client pauses.
        {"PING", false, ParseResult::kCommand, CommandKind::kPing, Framing::kBare, "", 4},
        {"PIN", false, ParseResult::kNeedMore, CommandKind::kUnknown, Framing::kBare, "", 0},
        {"SCAN /a b", false, ParseResult::kNeedMore, CommandKind::kUnknown, Framing::kBare, "", 0},
        {"MULTISCAN /a b", true, ParseResult::kCommand, CommandKind::kMultiScan, Framing::kBare, "/a b", 14},
        {"SCAN /x\n", false, ParseResult::kCommand, CommandKind::kScan, Framing::kBare, "/x", 8},
        // A path keeps its spaces and newlines inside a NUL-framed command.
        {"zSCAN /a b\nc\0zPING\0"s, false, ParseResult::kCommand, CommandKind::kScan, Framing::kNul, "/a b\nc", 13},
        {"zCONTSCAN /d\0"s, false, ParseResult::kCommand, CommandKind::kContScan, Framing::kNul, "/d", 13},
        {"zALLMATCHSCAN /d\0"s, false, ParseResult::kCommand, CommandKind::kAllMatchScan, Framing::kNul, "/d", 17},
        {"zINSTREAM\0\0\0\0\0"s, false, ParseResult::kCommand, CommandKind::kInstream, Framing::kNul, "", 10},
        {"zINSTREAM", false, ParseResult::kNeedMore, CommandKind::kUnknown, Framing::kNul, "", 0},
        // Commands that must be prefixed are unknown bare, as are unknown
        // names, a scan without a path and a path after a plain command.
        {"INSTREAM\n", false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kBare, "", 9},
        {"IDSESSION\n", false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kBare, "", 10},
        {"zSCAN\0"s, false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kNul, "", 6},
        {"zSCAN \0"s, false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kNul, "", 7},
        {"zPING x\0"s, false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kNul, "", 8},
        {"zping\0"s, false, ParseResult::kCommand, CommandKind::kUnknown, Framing::kNul, "", 6},
        {"FOO", true, ParseResult::kCommand, CommandKind::kUnknown, Framing::kBare, "", 3},
        {"z" + std::string(kMaxCommandLength + 1, 'A'), false, ParseResult::kTooLong, CommandKind::kUnknown,
         Framing::kNul, "", 0},
    };
    for (const ParseCase& c : cases) {
        // Cut to 40 characters so that the over-long row does not fill the failure message.
        SCOPED_TRACE(c.input.substr(0, 40));
        StreamCommand command;
        // No row expects 99, so a parser that returns a command without setting the count fails
        // the comparison below.
        std::size_t consumed = 99;
        ASSERT_EQ(ParseStreamCommand(c.input, c.paused, command, consumed), c.result);
        // The remaining fields of a row without a command are fillers and are not compared.
        if (c.result != ParseResult::kCommand) continue;
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.framing, c.framing);
        EXPECT_EQ(command.argument, c.argument);
        EXPECT_EQ(consumed, c.consumed);
    }
}

TEST(StreamProtocolTest, RepliesEndAsTheirCommandAndCannotBeForged) {
    EXPECT_EQ(Frame(Framing::kNul, "PONG"), "PONG\0"s);
    EXPECT_EQ(Frame(Framing::kBare, "PONG"), "PONG\n");
    EXPECT_EQ(FrameInSession(Framing::kNewline, 3, "stream: OK"), "3: stream: OK\n");
    // A file name or threat name holding a terminator would end the reply
    // early and make the rest a reply of its own.
    EXPECT_EQ(FoundLine("/a\nb: OK", "X\0Y"s), "/a?b: OK: X?Y FOUND");
    // A carriage return is replaced as well, although no framing here ends a reply with one alone.
    EXPECT_EQ(ErrorLine("/a\r", "gone"), "/a?: gone ERROR");
}

TEST(StreamProtocolTest, ScanRepliesListErrorsThenThreats) {
    StreamScanReport report;
    // A report with neither threats nor errors gives a single OK line for the path that was asked
    // for.
    EXPECT_EQ(ScanReplyLines("/d", ScanMode::kStopAtFirst, report), std::vector<std::string>{"/d: OK"});
    report.threats = {{"/d/a", "T1"}, {"/d/b", "T2"}};
    report.errors = {{"/d/c", "cannot be read"}};
    // The report holds two threats, but this mode lists only the first; the error still comes
    // ahead of it.
    EXPECT_EQ(ScanReplyLines("/d", ScanMode::kStopAtFirst, report),
              (std::vector<std::string>{"/d/c: cannot be read ERROR", "/d/a: T1 FOUND"}));
    EXPECT_EQ(ScanReplyLines("/d", ScanMode::kContinue, report),
              (std::vector<std::string>{"/d/c: cannot be read ERROR", "/d/a: T1 FOUND", "/d/b: T2 FOUND"}));
    // An error of the whole scan is the path's own.
    StreamScanReport none;
    // The empty path stands for the scan as a whole, so the reply line carries "/d" in its place.
    none.errors = {{"", "no signatures are loaded"}};
    EXPECT_EQ(ScanReplyLines("/d", ScanMode::kMulti, none),
              std::vector<std::string>{"/d: no signatures are loaded ERROR"});
}

// Puts a four-byte length, highest byte first, before the data: "hello " becomes 0, 0, 0, 6 and
// its six bytes. Empty data gives four zero bytes, which end a stream.
std::string Chunk(std::string_view data) {
    const auto n = static_cast<std::uint32_t>(data.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + std::string(data);
}

TEST(StreamProtocolTest, InstreamJoinsChunksSplitAnywhere) {
    // The stream takes 10 + 9 + 4 = 23 bytes and the next command 5, so the split runs from 0 to
    // 28 and also falls inside lengths and after the end.
    const std::string wire = Chunk("hello ") + Chunk("world") + Chunk("") + "zPING";
    // Fed one byte at a time, and in two pieces at every split point.
    for (std::size_t split = 0; split <= wire.size(); ++split) {
        InstreamReader reader(1024);
        std::size_t used = 0;
        std::size_t total = 0;
        auto state = reader.Feed(std::string_view(wire).substr(0, split), used);
        total += used;
        if (state == InstreamReader::State::kNeedMore) {
            // Resumes at the bytes the reader reported as used, not at the split, so nothing is
            // skipped or fed twice.
            state = reader.Feed(std::string_view(wire).substr(total), used);
            total += used;
        }
        ASSERT_EQ(state, InstreamReader::State::kDone) << split;
        EXPECT_EQ(reader.Content(), "hello world");
        EXPECT_EQ(wire.substr(total), "zPING") << "bytes after the stream are left for the next command";
    }
    InstreamReader bytewise(1024);
    std::size_t used = 0;
    // Stopping once the state changes keeps the bytes of "zPING" away from a reader that has
    // finished.
    for (std::size_t i = 0; i < wire.size() && bytewise.CurrentState() == InstreamReader::State::kNeedMore; ++i)
        bytewise.Feed(std::string_view(wire).substr(i, 1), used);
    EXPECT_EQ(bytewise.Content(), "hello world");
}

TEST(StreamProtocolTest, InstreamRefusesAStreamAboveTheLimitOnItsLengthAlone) {
    struct Case {
        std::string wire;
        InstreamReader::State state;
    };
    // With a limit of 10, 5 + 5 is accepted and 5 + 6 = 11 is refused. The last row holds a length
    // and no data at all, so only the length can cause the refusal.
    const std::vector<Case> cases = {
        {Chunk("12345") + Chunk("67890") + Chunk(""), InstreamReader::State::kDone},  // exactly the limit
        {Chunk("12345") + Chunk("678901"), InstreamReader::State::kTooLarge},
        // A length far beyond the limit is refused before any of its bytes.
        {"\xff\xff\xff\xff", InstreamReader::State::kTooLarge},
    };
    for (const Case& c : cases) {
        InstreamReader reader(10);
        std::size_t used = 0;
        EXPECT_EQ(reader.Feed(c.wire, used), c.state);
        // Holds for refused streams too: the reader never keeps more than the limit.
        EXPECT_LE(reader.Content().size(), 10u);
    }
}

}  // namespace
}  // namespace Halvo::Ipc
