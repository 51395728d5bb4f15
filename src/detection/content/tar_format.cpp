// tar archives: ustar, GNU (long names, base-256 sizes) and pax (extended
// headers' path and size). Members are handed over as they lie in the
// archive: nothing is copied.
#include <cstdint>
#include <string>
#include <string_view>

#include "detection/content/bytes.h"
#include "detection/content/content_format.h"
#include "detection/content/formats.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kBlock = 512;
// Long names and pax records longer than this are not taken as names.
constexpr std::uint64_t kMaxMetaBytes = 1 << 20;

// The header's checksum: its bytes summed with the checksum field as spaces.
bool ChecksumMatches(std::string_view header) {
    std::uint64_t want = 0;
    bool digits = false;
    for (std::size_t i = 148; i < 156; ++i) {
        const char c = header[i];
        if (c >= '0' && c <= '7') {
            want = want * 8 + static_cast<std::uint64_t>(c - '0');
            digits = true;
        } else if (c == ' ' || c == '\0') {
            if (digits) break;
        } else {
            return false;
        }
    }
    if (!digits) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
    return sum == want;
}

bool IsZeroBlock(std::string_view header) { return header.find_first_not_of('\0') == std::string_view::npos; }

// An octal field, or GNU's base-256 one (first byte's top bit set); false
// when it holds neither.
bool ReadNumber(std::string_view field, std::uint64_t& value) {
    value = 0;
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
        if ((static_cast<unsigned char>(field[0]) & 0x40) != 0) return false;  // negative
        for (std::size_t i = 0; i < field.size(); ++i) {
            const unsigned char c = i == 0 ? static_cast<unsigned char>(field[0] & 0x7F) : static_cast<unsigned char>(field[i]);
            if (value >> 56 != 0) return false;
            value = (value << 8) | c;
        }
        return true;
    }
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ') ++i;
    bool digits = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60 != 0) return false;
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
        digits = true;
    }
    return digits || i == field.size() || field[i] == '\0' || field[i] == ' ';
}

std::string_view CString(std::string_view field) {
    const std::size_t end = field.find('\0');
    return end == std::string_view::npos ? field : field.substr(0, end);
}

int Bid(std::string_view content) {
    if (content.size() < kBlock) return 0;
    const std::string_view header = content.substr(0, kBlock);
    if (!ChecksumMatches(header)) return 0;
    // ustar and GNU say so; an old-style header has only its checksum.
    return HasAt(header, 257, "ustar") ? 100 : 60;
}

// The value of `key` in pax extended records ("LEN key=value\n" each).
bool PaxValue(std::string_view records, std::string_view key, std::string_view& value) {
    std::size_t at = 0;
    while (at < records.size()) {
        std::size_t length = 0;
        std::size_t i = at;
        while (i < records.size() && records[i] >= '0' && records[i] <= '9' && length < kMaxMetaBytes)
            length = length * 10 + static_cast<std::size_t>(records[i++] - '0');
        if (i >= records.size() || records[i] != ' ' || length <= i - at || length > records.size() - at) return false;
        const std::string_view record = records.substr(i + 1, length - (i + 1 - at));
        const std::size_t equals = record.find('=');
        if (equals != std::string_view::npos && record.substr(0, equals) == key) {
            value = record.substr(equals + 1);
            if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
            return true;
        }
        at += length;
    }
    return false;
}

void Decode(std::string_view content, DecodeContext& context) {
    std::uint64_t at = 0;
    std::string longName;        // from a GNU 'L' member, for the next one
    std::string_view paxPath;    // from a pax 'x' header, for the next one
    std::uint64_t paxSize = 0;
    bool havePaxSize = false;
    std::string paxPathCopy;
    while (true) {
        if (context.stopRequested && context.stopRequested()) return;
        if (at + kBlock > content.size()) {
            if (at < content.size()) context.partial({}, "cut short");
            else if (at == content.size() && at != 0) {}  // no end blocks: tolerated
            return;
        }
        const std::string_view header = content.substr(static_cast<std::size_t>(at), kBlock);
        if (IsZeroBlock(header)) return;  // the end
        if (!ChecksumMatches(header)) {
            context.partial({}, "malformed: bad header checksum");
            return;
        }
        std::uint64_t size = 0;
        if (!ReadNumber(header.substr(124, 12), size)) {
            context.partial({}, "malformed: bad member size");
            return;
        }
        const char type = header[156];
        const bool meta = type == 'L' || type == 'x' || type == 'K' || type == 'g';
        // A pax size is that of the member the extended header describes.
        if (havePaxSize && !meta) size = paxSize;
        const std::uint64_t dataStart = at + kBlock;
        const std::string_view data = Slice(content, dataStart, size);
        const bool cut = data.size() < size;
        // Where the next header starts: past the data rounded up to blocks.
        const std::uint64_t blocks = size / kBlock + (size % kBlock != 0 ? 1 : 0);
        const std::uint64_t next = blocks > (UINT64_MAX - dataStart) / kBlock ? UINT64_MAX : dataStart + blocks * kBlock;

        if (meta) {
            if (type == 'L') longName.assign(CString(data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), kMaxMetaBytes)))));
            if (type == 'x') {
                std::string_view value;
                const std::string_view records = data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), kMaxMetaBytes)));
                if (PaxValue(records, "path", value)) {
                    paxPathCopy.assign(value);
                    paxPath = paxPathCopy;
                }
                if (PaxValue(records, "size", value)) {
                    std::uint64_t parsed = 0;
                    bool ok = !value.empty();
                    for (const char c : value) {
                        if (c < '0' || c > '9' || parsed > UINT64_MAX / 10 - 1) {
                            ok = false;
                            break;
                        }
                        parsed = parsed * 10 + static_cast<std::uint64_t>(c - '0');
                    }
                    if (ok) {
                        paxSize = parsed;
                        havePaxSize = true;
                    }
                }
            }
            if (cut) {
                context.partial({}, "cut short");
                return;
            }
            at = next;
            continue;
        }

        std::string name;
        if (!paxPath.empty()) {
            name.assign(paxPath);
        } else if (!longName.empty()) {
            name = longName;
        } else {
            const std::string_view prefix = HasAt(header, 257, std::string_view("ustar\0", 6)) ? CString(header.substr(345, 155)) : std::string_view();
            const std::string_view base = CString(header.substr(0, 100));
            if (!prefix.empty()) name.assign(prefix).append("/");
            name.append(base);
        }
        longName.clear();
        paxPath = {};
        paxPathCopy.clear();
        havePaxSize = false;

        // Regular files ('0', old '\0', contiguous '7', GNU sparse 'S' as
        // stored); links, folders and devices hold no data.
        if (type == '0' || type == '\0' || type == '7' || type == 'S') {
            std::string_view bytes = data;
            if (bytes.size() > context.maxMemberBytes) {
                bytes = bytes.substr(0, static_cast<std::size_t>(context.maxMemberBytes));
                context.partial(name, "decoded size limit");
            } else if (cut) {
                context.partial(name, "cut short");
            }
            if (!context.member(name, bytes)) return;
        }
        if (cut || next >= content.size()) {
            if (cut && !(type == '0' || type == '\0' || type == '7' || type == 'S')) context.partial({}, "cut short");
            return;
        }
        at = next;
    }
}

}  // namespace

const Format kTarFormat = {"tar", Bid, Decode};

}  // namespace Halvo::Detection::Content
