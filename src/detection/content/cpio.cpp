/*
 * Walks a cpio archive entry by entry and hands non-empty regular files on as members. KindOf
 * tells the kind from the leading magic once, and ReadHeader then holds every later entry to that
 * same kind. The walk keeps a single offset that goes over header, name, padding, data and padding
 * to the next header, until the trailer entry, a stop request or damage ends it. File data that is
 * cut off is still delivered as far as it goes, after a partial report.
 */
#include "detection/content/cpio.h"

#include <cstdint>
#include <optional>
#include <string>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

enum class Kind { kNewAscii, kPortableAscii, kBinaryLittle, kBinaryBig };

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kRegular = 0100000;

// The binary magic is the 16-bit number octal 070707, which is 0x71C7, so the order of its two
// bytes also tells how to read the words that follow it.
std::optional<Kind> KindOf(std::string_view content) {
    if (content.starts_with("070701") || content.starts_with("070702")) return Kind::kNewAscii;
    if (content.starts_with("070707")) return Kind::kPortableAscii;
    if (content.starts_with("\xC7\x71")) return Kind::kBinaryLittle;
    if (content.starts_with("\x71\xC7")) return Kind::kBinaryBig;
    return std::nullopt;
}

// A number of `digits` characters in base 16 or 8; nothing if a character
// is not a digit of that base.
std::optional<std::uint64_t> Number(std::string_view field, unsigned base) {
    std::uint64_t value = 0;
    for (const char c : field) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // Refuses 8 and 9 in base 8, which the first branch lets through.
        if (digit >= base) return std::nullopt;
        // Cannot overflow: the widest fields read are 8 hex digits (32 bits) and 11 octal digits
        // (33 bits).
        value = value * base + digit;
    }
    return value;
}

struct Header {
    std::size_t length;  // of the fixed part
    std::uint64_t mode, nameSize, fileSize;
    unsigned align;      // names and data are padded to this
    bool nameAlignedWithHeader;
};

std::optional<Header> ReadHeader(std::string_view at, Kind kind) {
    switch (kind) {
    case Kind::kNewAscii: {
        // Both new ASCII magics count as one kind, so an archive may mix them. The length test
        // keeps the fixed offsets below in range.
        if (at.size() < 110 || !KindOf(at) || *KindOf(at) != Kind::kNewAscii) return std::nullopt;
        const auto mode = Number(at.substr(14, 8), 16);
        const auto fileSize = Number(at.substr(54, 8), 16);
        const auto nameSize = Number(at.substr(94, 8), 16);
        if (!mode || !fileSize || !nameSize) return std::nullopt;
        return Header{110, *mode, *nameSize, *fileSize, 4, true};
    }
    case Kind::kPortableAscii: {
        if (at.size() < 76 || !at.starts_with("070707")) return std::nullopt;
        const auto mode = Number(at.substr(18, 6), 8);
        const auto nameSize = Number(at.substr(59, 6), 8);
        const auto fileSize = Number(at.substr(65, 11), 8);
        if (!mode || !fileSize || !nameSize) return std::nullopt;
        return Header{76, *mode, *nameSize, *fileSize, 1, true};
    }
    case Kind::kBinaryLittle:
    case Kind::kBinaryBig: {
        if (at.size() < 26 || KindOf(at) != kind) return std::nullopt;
        const bool little = kind == Kind::kBinaryLittle;
        const auto word = [&](std::size_t index) {
            const auto a = static_cast<std::uint8_t>(at[index * 2]);
            const auto b = static_cast<std::uint8_t>(at[index * 2 + 1]);
            return static_cast<std::uint64_t>(little ? (b << 8 | a) : (a << 8 | b));
        };
        // The file size is two words, the high one first in either byte order: words 1 and 2 give
        // 1 * 65536 + 2 = 65538 bytes.
        return Header{26, word(3), word(10), word(11) << 16 | word(12), 2, true};
    }
    }
    return std::nullopt;
}

// Rounds up to a multiple of `align`, which must not be 0: with 4, 115 becomes (115 + 3) / 4 * 4 =
// 116; with 1 the offset stays as it is.
std::uint64_t Padded(std::uint64_t offset, unsigned align) { return (offset + align - 1) / align * align; }

int Bid(std::string_view content) {
    const auto kind = KindOf(content);
    if (!kind) return 0;
    if (!ReadHeader(content, *kind)) return 0;
    // Two magic bytes turn up by chance far more easily than six, so the binary kinds bid lower.
    return *kind == Kind::kNewAscii || *kind == Kind::kPortableAscii ? 80 : 40;
}

void Decode(std::string_view content, DecodeContext& context) {
    const auto kind = KindOf(content);
    if (!kind) return ReportPartial(context, "", "malformed: header");
    std::uint64_t offset = 0;
    while (offset < content.size()) {
        if (StopRequested(context)) return;
        const auto header = ReadHeader(content.substr(static_cast<std::size_t>(offset)), *kind);
        if (!header) {
            return ReportPartial(context, "", content.size() - offset < 26 ? "cut short" : "malformed: header");
        }
        const std::uint64_t nameAt = offset + header->length;
        // The subtraction cannot wrap, as ReadHeader has checked that the whole fixed part is
        // there.
        if (header->nameSize > content.size() - nameAt) return ReportPartial(context, "", "cut short");
        std::string name(content.substr(static_cast<std::size_t>(nameAt), static_cast<std::size_t>(header->nameSize)));
        // The stored size counts the closing NUL, which must go before the name can equal the
        // trailer's.
        if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
        if (name == "TRAILER!!!") return;
        const std::uint64_t dataAt = Padded(nameAt + header->nameSize, header->align);
        // Has to come before the subtractions below, which would wrap if the padding ran past the
        // end.
        if (dataAt > content.size()) return ReportPartial(context, name, "cut short");
        const bool cut = header->fileSize > content.size() - dataAt;
        const std::uint64_t size = cut ? content.size() - dataAt : header->fileSize;
        // Directories, links and devices are not delivered, but their data is still stepped over.
        if ((header->mode & kTypeMask) == kRegular && size > 0) {
            if (cut) ReportPartial(context, name, "cut short");
            MemberBuffer buffer(context, false);
            buffer.Append(content.substr(static_cast<std::size_t>(dataAt), static_cast<std::size_t>(size)));
            if (!DeliverMember(context, name, buffer)) return;
        } else if (cut) {
            return ReportPartial(context, name, "cut short");
        }
        if (cut) return;
        // May land past the end when the last padding is missing; the loop's test then ends the
        // walk.
        offset = Padded(dataAt + size, header->align);
    }
    // The archive ends without its trailer entry.
    ReportPartial(context, "", "cut short");
}

}  // namespace

const Format kCpioFormat{"cpio", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
