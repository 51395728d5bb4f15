// gzip files: one or more members back to back, which decode to one stream
// (as gunzip gives it), named by the first member's stored name.
#include <cstdint>
#include <string>
#include <string_view>

#include "detection/content/bytes.h"
#include "detection/content/content_format.h"
#include "detection/content/formats.h"
#include "detection/content/inflate.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::uint8_t kFlagText = 1u << 0;
constexpr std::uint8_t kFlagHeaderCrc = 1u << 1;
constexpr std::uint8_t kFlagExtra = 1u << 2;
constexpr std::uint8_t kFlagName = 1u << 3;
constexpr std::uint8_t kFlagComment = 1u << 4;
// A header that sets one of these bits is refused, since it may carry fields that SkipHeader
// cannot step over.
constexpr std::uint8_t kFlagReserved = 0xE0;
constexpr std::size_t kTrailerBytes = 8;

bool IsMember(std::string_view content, std::uint64_t at) {
    return HasAt(content, at, "\x1f\x8b\x08");
}

int Bid(std::string_view content) {
    // Ten bytes are the fixed part of the header, so the flags at index 3 are there to read.
    if (!IsMember(content, 0) || content.size() < 10) return 0;
    const auto flags = static_cast<std::uint8_t>(content[3]);
    return (flags & kFlagReserved) == 0 ? 100 : 0;
}

// The offset of the deflate data of the member whose header starts at `at`
// (its stored name into `name`), or 0 when the header is cut or wrong.
std::uint64_t SkipHeader(std::string_view content, std::uint64_t at, std::string_view* name) {
    if (!IsMember(content, at)) return 0;
    std::uint8_t flags = 0;
    if (!ReadLe(content, at + 3, flags) || (flags & kFlagReserved) != 0) return 0;
    // The optional fields follow the ten fixed bytes in a set order: extra, name, comment, header
    // checksum. With only the name "a.txt" the data starts at 10 + 5 + 1 = 16.
    std::uint64_t pos = at + 10;
    if ((flags & kFlagExtra) != 0) {
        std::uint16_t length = 0;
        if (!ReadLe(content, pos, length)) return 0;
        pos += 2 + static_cast<std::uint64_t>(length);
    }
    for (const std::uint8_t field : {kFlagName, kFlagComment}) {
        if ((flags & field) == 0) continue;
        // A long extra field can put `pos` past the end.
        if (pos >= content.size()) return 0;
        const std::size_t end = content.find('\0', static_cast<std::size_t>(pos));
        if (end == std::string_view::npos) return 0;
        if (field == kFlagName && name != nullptr) *name = content.substr(static_cast<std::size_t>(pos), end - pos);
        pos = end + 1;
    }
    if ((flags & kFlagHeaderCrc) != 0) pos += 2;
    (void)kFlagText;
    // 0 is free to mean failure, as a good header takes at least ten bytes.
    return pos <= content.size() ? pos : 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    DecodeBuffer buffer;
    std::string_view name;
    std::uint64_t at = 0;
    bool first = true;
    const char* reason = nullptr;
    // The first pass skips the test so that a bad first header is reported; later on, bytes that
    // do not start a member end the loop quietly.
    while (first || IsMember(content, at)) {
        const std::uint64_t data = SkipHeader(content, at, first ? &name : nullptr);
        if (data == 0) {
            reason = "cut short";
            break;
        }
        first = false;
        // The members together share the member limit.
        DecodeContext room = context;
        // Inflate counts only what it appends itself, so each member gets what the earlier ones
        // left: 70 bytes when 30 of 100 are used. The min keeps the subtraction from wrapping.
        room.maxMemberBytes = context.maxMemberBytes - std::min<std::uint64_t>(buffer.Size(), context.maxMemberBytes);
        const InflateResult result =
            Inflate(content.substr(static_cast<std::size_t>(data)), kRawDeflate, buffer, room);
        if (result.end == InflateEnd::Stopped) return;
        if (result.end != InflateEnd::Done) {
            reason = InflateEndReason(result.end);
            break;
        }
        // The checksum and length that follow the deflate data are stepped over to reach the next
        // member.
        at = data + result.consumed + kTrailerBytes;
        if (at > content.size()) {
            reason = "cut short";
            break;
        }
    }
    if (reason != nullptr) context.partial(name, reason);
    // What was decoded before a failure is delivered too, after the partial report.
    context.member(name, buffer.View());
}

}  // namespace

const Format kGzipFormat = {"gzip", Bid, Decode};

}  // namespace Halvo::Detection::Content
