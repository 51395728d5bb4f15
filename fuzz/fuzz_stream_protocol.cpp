// A client's bytes on a stream socket through the commands' parser and the
// INSTREAM chunk reader, as the server runs them: each command consumes
// part of the input, never more than there is; a stream never holds more
// than its limit; no reply line can hold a terminator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/stream_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Ipc;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks whether the client pauses after each piece.
    const bool paused = size > 0 && (data[0] & 1);
    for (int commands = 0; !input.empty() && commands < 1000; ++commands) {
        StreamCommand command;
        std::size_t used = 0;
        const ParseResult result = ParseStreamCommand(input, paused, command, used);
        if (result != ParseResult::kCommand) break;
        if (used == 0 || used > input.size()) std::abort();
        input.remove_prefix(used);
        const std::string line = FoundLine(command.argument, command.argument);
        if (line.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) std::abort();
        if (command.kind != CommandKind::kInstream) continue;
        InstreamReader reader(4096);
        // Fed in two pieces, as reads may cut it.
        const std::size_t cut = input.size() / 2;
        std::size_t first = 0;
        std::size_t second = 0;
        auto state = reader.Feed(input.substr(0, cut), first);
        if (first > cut) std::abort();
        if (state == InstreamReader::State::kNeedMore) {
            state = reader.Feed(input.substr(first), second);
            if (second > input.size() - first) std::abort();
        }
        if (reader.Content().size() > 4096) std::abort();
        if (state != InstreamReader::State::kDone) break;
        input.remove_prefix(first + second);
    }
    return 0;
}
