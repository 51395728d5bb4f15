// The portable matcher against the linear walk: patterns and a content from
// any bytes, the content fed whole and in pieces, with the vector probes and
// with the plain loop; any difference in the answer aborts.
//
// Input: a count byte, then for each pattern a length byte and, when the
// length byte's top bit is clear, that many bytes; when it is set, a 2-byte
// offset into the content, from which the pattern is copied (so that
// patterns occur in the content). The rest is the content; a last byte
// sets the piece length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/linear_match.h"
#include "detection/portable_matcher.h"
#include "detection/testing.h"

namespace {

using Halvo::Detection::FindFirstLinear;
using Halvo::Detection::PortableMatcher;

struct Case {
    std::vector<std::string> patterns;
    std::string content;
    std::size_t piece = 1;
};

Case Parse(const std::uint8_t* data, std::size_t size) {
    Case c;
    if (size < 2) return c;
    const std::size_t count = 1 + data[0] % 48;
    std::size_t at = 1;
    struct Copy {
        std::size_t pattern, offset, length;
    };
    std::vector<Copy> copies;
    for (std::size_t i = 0; i < count && at < size; ++i) {
        const std::uint8_t head = data[at++];
        const std::size_t length = 1 + (head & 0x7F) % 48;
        if (head & 0x80) {
            if (at + 2 > size) break;
            copies.push_back({c.patterns.size(), static_cast<std::size_t>(data[at] | data[at + 1] << 8), length});
            at += 2;
            c.patterns.emplace_back();
        } else {
            const std::size_t n = std::min(length, size - at);
            c.patterns.emplace_back(reinterpret_cast<const char*>(data + at), n);
            at += n;
        }
    }
    if (at < size) {
        c.piece = 1 + data[size - 1] % 200;
        c.content.assign(reinterpret_cast<const char*>(data + at), size - at - 1);
    }
    for (const Copy& copy : copies) {
        if (c.content.empty()) continue;
        const std::size_t from = copy.offset % c.content.size();
        c.patterns[copy.pattern] = c.content.substr(from, copy.length);
    }
    return c;
}

void Check(const PortableMatcher& matcher, const std::vector<std::string_view>& views, const Case& c) {
    const std::optional<std::uint32_t> expected = FindFirstLinear(views, c.content);
    if (matcher.FindFirst(c.content) != expected) std::abort();
    auto scan = matcher.Begin();
    for (std::size_t at = 0; at < c.content.size(); at += c.piece)
        scan.Feed(std::string_view(c.content).substr(at, c.piece));
    if (scan.Finish() != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Case c = Parse(data, size);
    if (c.patterns.empty()) return 0;
    const std::vector<std::string_view> views(c.patterns.begin(), c.patterns.end());
    const PortableMatcher matcher(views);
    Halvo::Detection::TestHooks::SetVectorProbes(true);
    Check(matcher, views, c);
    Halvo::Detection::TestHooks::SetVectorProbes(false);
    Check(matcher, views, c);
    Halvo::Detection::TestHooks::SetVectorProbes(true);
    return 0;
}
