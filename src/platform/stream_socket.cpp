// What both systems share of the stream sockets: the address syntax.
#include "platform/stream_socket.h"

#include <charconv>

namespace Halvo::Platform {
namespace {

// Accepts decimal digits only, over the whole text: from_chars takes no sign or leading space for
// an unsigned value, and stopping early, as at the x of "80x", is refused. 65536 parses but fails
// the range check, and `port` is written only on success.
bool ParsePort(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

bool ParseStreamAddress(std::string_view text, StreamAddress& out, std::string& why) {
    out = StreamAddress{};
    out.text = std::string(text);
    if (text.starts_with("unix:")) {
        out.kind = StreamAddress::Kind::kUnix;
        out.path = std::string(text.substr(5));
        if (out.path.empty() || out.path.front() != '/') {
            why = "a local socket needs an absolute path (unix:/run/halvo/halvo.sock)";
            return false;
        }
        // System calls take a path as a C string, which would end at the NUL and name another
        // file.
        if (out.path.find('\0') != std::string::npos) {
            why = "the socket path holds a NUL byte";
            return false;
        }
        return true;
    }
    if (!text.starts_with("tcp:")) {
        why = "an address is unix:PATH or tcp:HOST:PORT";
        return false;
    }
    out.kind = StreamAddress::Kind::kTcp;
    std::string_view rest = text.substr(4);
    std::string_view host;
    // With no colon at all, as in "tcp:3310", the whole rest is the port and the host stays empty.
    std::string_view port = rest;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        // The size check comes before the index, so a text ending in "]" is not read past its end.
        // For "[::1]:3310" `close` is 4: the host is the 3 characters from 1, the port starts at
        // 6.
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            why = "an IPv6 address is written tcp:[ADDRESS]:PORT";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The split is at the last colon, so a bare "::1:3310" leaves "::1" as host and is refused
        // here.
        if (host.find(':') != std::string_view::npos) {
            why = "an IPv6 address is written tcp:[ADDRESS]:PORT";
            return false;
        }
    }
    if (!ParsePort(port, out.port)) {
        why = "the port must be a number from 0 to 65535";
        return false;
    }
    out.host = host.empty() ? std::string("127.0.0.1") : std::string(host);
    return true;
}

}  // namespace Halvo::Platform
