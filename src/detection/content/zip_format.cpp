// Zip archives (and what is built on them: OOXML and ODF documents, jar):
// stored and deflated members (and bzip2, LZMA, xz and zstd ones where the
// build has their libraries), zip64, data descriptors, archives appended to
// a program (self-extracting ones). The central directory names the
// members; an archive without one (cut short) is walked by its local headers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/content/bytes.h"
#include "detection/content/content_format.h"
#include "detection/content/formats.h"
#include "detection/content/inflate.h"
#include "detection/content/member_buffer.h"
#include "detection/content/zip_methods.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::string_view kLocalSignature("PK\x03\x04", 4);
constexpr std::string_view kCentralSignature("PK\x01\x02", 4);
constexpr std::string_view kEndSignature("PK\x05\x06", 4);
constexpr std::string_view kZip64EndSignature("PK\x06\x06", 4);
constexpr std::string_view kZip64LocatorSignature("PK\x06\x07", 4);
constexpr std::string_view kDescriptorSignature("PK\x07\x08", 4);
constexpr std::string_view kSpanSignature("PK\x07\x08PK\x03\x04", 8);

constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;

struct Entry {
    std::string_view name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = UINT64_MAX;  // decoded, as stated; UINT64_MAX unknown
    std::uint64_t localOffset = 0;
    std::uint64_t dataStart = 0;  // once the local header is read
    bool overlaps = false;
};

// Where the end of central directory record starts, searched from the end
// (a comment of up to 64 KiB may follow it): the last record that is whole.
std::optional<std::uint64_t> FindEnd(std::string_view content) {
    if (content.size() < kEndBytes) return std::nullopt;
    const std::size_t lowest = content.size() > kEndBytes + kMaxCommentBytes ? content.size() - kEndBytes - kMaxCommentBytes : 0;
    std::optional<std::uint64_t> found;
    // memchr finds the record's rare third byte quickly; this runs on the
    // first bytes of every program scanned.
    const char* const base = content.data();
    const std::size_t last = content.size() - kEndBytes + 2;
    for (std::size_t from = lowest + 2; from <= last;) {
        const void* hit = std::memchr(base + from, '\x05', last + 1 - from);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - 2;
        from = at + 3;
        if (!HasAt(content, at, kEndSignature)) continue;
        std::uint16_t commentLength = 0;
        ReadLe(content, at + 20, commentLength);
        // The comment must end where the content does, unless something
        // was appended: take the last record that is whole.
        if (at + kEndBytes + commentLength <= content.size()) found = at;
    }
    return found;
}

// A program with an archive appended to it (a self-extracting archive):
// the end record near the end, and the central directory it states right
// before it (or a zip64 locator).
bool StartsProgram(std::string_view content) { return content.starts_with("MZ") || content.starts_with("\x7F" "ELF"); }

bool HoldsAppendedArchive(std::string_view content) {
    if (!StartsProgram(content)) return false;
    const auto end = FindEnd(content);
    if (!end) return false;
    if (*end >= 20 && HasAt(content, *end - 20, kZip64LocatorSignature)) return true;
    std::uint16_t count = 0;
    std::uint32_t size = 0;
    ReadLe(content, *end + 10, count);
    ReadLe(content, *end + 12, size);
    return count != 0 && size <= *end && HasAt(content, *end - size, kCentralSignature);
}

int Bid(std::string_view content) {
    if (HasAt(content, 0, kLocalSignature) || HasAt(content, 0, kSpanSignature)) return 100;
    // An empty archive is its end record alone.
    if (HasAt(content, 0, kEndSignature) && content.size() >= kEndBytes) return 90;
    return HoldsAppendedArchive(content) ? 60 : 0;
}

// The zip64 extra field's values replace those of the header that hold
// all ones, in this order.
void ApplyZip64(std::string_view extra, std::uint32_t size32, std::uint32_t compressed32, std::uint32_t offset32,
                Entry& entry) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        std::uint16_t id = 0, length = 0;
        ReadLe(extra, at, id);
        ReadLe(extra, at + 2, length);
        const std::string_view body = Slice(extra, at + 4, length);
        if (id == 0x0001) {
            std::size_t pos = 0;
            std::uint64_t value = 0;
            if (size32 == 0xFFFFFFFFu && ReadLe(body, pos, value)) {
                entry.size = value;
                pos += 8;
            }
            if (compressed32 == 0xFFFFFFFFu && ReadLe(body, pos, value)) {
                entry.compressedSize = value;
                pos += 8;
            }
            if (offset32 == 0xFFFFFFFFu && ReadLe(body, pos, value)) entry.localOffset = value;
            return;
        }
        at += 4 + static_cast<std::size_t>(length);
    }
}

// The central directory's entries; false when it cannot be read (the
// caller then walks the local headers).
bool ReadCentral(std::string_view content, std::vector<Entry>& entries, DecodeContext& context) {
    const auto end = FindEnd(content);
    if (!end) return false;
    std::uint16_t count16 = 0;
    std::uint32_t size32 = 0, offset32 = 0;
    ReadLe(content, *end + 10, count16);
    ReadLe(content, *end + 12, size32);
    ReadLe(content, *end + 16, offset32);
    std::uint64_t count = count16, size = size32, offset = offset32;
    std::uint64_t endOfDirectory = *end;
    if ((count16 == 0xFFFF || size32 == 0xFFFFFFFFu || offset32 == 0xFFFFFFFFu) && *end >= 20 &&
        HasAt(content, *end - 20, kZip64LocatorSignature)) {
        std::uint64_t at = 0;
        ReadLe(content, *end - 20 + 8, at);
        if (HasAt(content, at, kZip64EndSignature) && ReadLe(content, at + 32, count) &&
            ReadLe(content, at + 40, size) && ReadLe(content, at + 48, offset))
            endOfDirectory = at;
        else
            context.partial({}, "malformed: zip64 end record");
    }
    // Something prepended (a self-extracting stub) moves every offset by
    // the same amount.
    std::uint64_t shift = 0;
    if (size <= endOfDirectory && offset < endOfDirectory - size) shift = endOfDirectory - size - offset;
    std::uint64_t at = offset + shift;
    if (!HasAt(content, at, kCentralSignature) && count != 0) {
        at = offset;
        shift = 0;
        if (!HasAt(content, at, kCentralSignature)) return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!HasAt(content, at, kCentralSignature)) {
            context.partial({}, "malformed: central directory cut short");
            break;
        }
        Entry entry;
        std::uint16_t nameLength = 0, extraLength = 0, commentLength = 0;
        std::uint32_t compressed32 = 0, size32Entry = 0, local32 = 0;
        ReadLe(content, at + 8, entry.flags);
        ReadLe(content, at + 10, entry.method);
        ReadLe(content, at + 20, compressed32);
        ReadLe(content, at + 24, size32Entry);
        ReadLe(content, at + 28, nameLength);
        ReadLe(content, at + 30, extraLength);
        ReadLe(content, at + 32, commentLength);
        if (!ReadLe(content, at + 42, local32)) break;
        entry.compressedSize = compressed32;
        entry.size = size32Entry;
        entry.localOffset = local32;
        entry.name = Slice(content, at + kCentralHeaderBytes, nameLength);
        ApplyZip64(Slice(content, at + kCentralHeaderBytes + nameLength, extraLength), size32Entry, compressed32,
                   local32, entry);
        entry.localOffset += shift;
        entries.push_back(entry);
        at += kCentralHeaderBytes + nameLength + extraLength + commentLength;
    }
    return true;
}

// The data of a member whose local header starts at entry.localOffset.
bool ReadLocal(std::string_view content, Entry& entry) {
    std::uint16_t nameLength = 0, extraLength = 0;
    if (!HasAt(content, entry.localOffset, kLocalSignature) || !ReadLe(content, entry.localOffset + 26, nameLength) ||
        !ReadLe(content, entry.localOffset + 28, extraLength))
        return false;
    entry.dataStart = entry.localOffset + kLocalHeaderBytes + nameLength + extraLength;
    return entry.dataStart <= content.size();
}

// Marks the entries whose header and data share bytes with another's:
// sound archives never do, bombs built of one stream read many times do.
void MarkOverlaps(std::vector<Entry>& entries) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].dataStart != 0) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].localOffset < entries[b].localOffset; });
    std::uint64_t reach = 0;
    std::size_t reacher = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        Entry& entry = entries[order[k]];
        if (k > 0 && entry.localOffset < reach) {
            entry.overlaps = true;
            entries[reacher].overlaps = true;
        }
        const std::uint64_t end = entry.dataStart + std::min<std::uint64_t>(entry.compressedSize, UINT32_MAX * 65536ull);
        if (end > reach) {
            reach = end;
            reacher = order[k];
        }
    }
}

bool IsFolder(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Decodes one member's data and hands it to the core; false when the core
// wants no more.
bool DecodeMember(std::string_view content, const Entry& entry, std::uint64_t compressedSize, bool sizeKnown,
                  DecodeContext& context, DecodeBuffer& buffer) {
    if ((entry.flags & kFlagEncrypted) != 0) {
        context.partial(entry.name, "encrypted");
        return true;
    }
    const std::string_view data = sizeKnown ? Slice(content, entry.dataStart, compressedSize)
                                            : content.substr(static_cast<std::size_t>(entry.dataStart));
    const bool cut = sizeKnown && data.size() < compressedSize;
    if (entry.method == kMethodStored) {
        std::string_view bytes = data;
        if (bytes.size() > context.maxMemberBytes) {
            bytes = bytes.substr(0, static_cast<std::size_t>(context.maxMemberBytes));
            context.partial(entry.name, "decoded size limit");
        } else if (cut) {
            context.partial(entry.name, "cut short");
        }
        return context.member(entry.name, bytes);
    }
    if (entry.method != kMethodDeflate) {
        if (!ZipMethodDecodable(entry.method)) {
            context.partial(entry.name, "unsupported compression method " + std::to_string(entry.method));
            return true;
        }
        MemberBuffer out(context, true);
        const ZipMethodResult result = DecodeZipMethod(entry.method, entry.flags, entry.size, data, out, context);
        if (result.stopped) return false;
        if (result.problem != nullptr && !out.Full()) context.partial(entry.name, cut ? "cut short" : result.problem);
        if (out.LimitReason() != nullptr) context.partial(entry.name, out.LimitReason());
        return context.member(entry.name, out.Bytes());
    }
    buffer.Clear();
    const InflateResult result = Inflate(data, kRawDeflate, buffer, context);
    if (result.end == InflateEnd::Stopped) return false;
    if (const char* reason = InflateEndReason(result.end)) context.partial(entry.name, reason);
    const bool more = context.member(entry.name, buffer.View());
    buffer.Clear();
    return more;
}

// An archive without a central directory: its members one after another.
void WalkLocal(std::string_view content, DecodeContext& context, DecodeBuffer& buffer) {
    context.partial({}, "cut short: no central directory");
    std::uint64_t at = HasAt(content, 0, kSpanSignature) ? 4 : 0;
    while (HasAt(content, at, kLocalSignature)) {
        if (context.stopRequested && context.stopRequested()) return;
        Entry entry;
        entry.localOffset = at;
        std::uint16_t nameLength = 0;
        std::uint32_t compressed32 = 0, size32 = 0;
        ReadLe(content, at + 6, entry.flags);
        ReadLe(content, at + 8, entry.method);
        ReadLe(content, at + 18, compressed32);
        ReadLe(content, at + 22, size32);
        ReadLe(content, at + 26, nameLength);
        std::uint16_t extraLength = 0;
        ReadLe(content, at + 28, extraLength);
        entry.name = Slice(content, at + kLocalHeaderBytes, nameLength);
        entry.compressedSize = compressed32;
        entry.size = (entry.flags & kFlagDescriptor) != 0 ? UINT64_MAX : size32;
        ApplyZip64(Slice(content, at + kLocalHeaderBytes + nameLength, extraLength), size32, compressed32, 0, entry);
        if (!ReadLocal(content, entry)) {
            context.partial(entry.name, "cut short");
            return;
        }
        const bool deferred = (entry.flags & kFlagDescriptor) != 0 && entry.compressedSize == 0;
        std::uint64_t next = 0;
        if (!deferred) {
            if (!IsFolder(entry.name) && !DecodeMember(content, entry, entry.compressedSize, true, context, buffer))
                return;
            next = entry.dataStart + entry.compressedSize;
        } else if (entry.method == kMethodDeflate && (entry.flags & kFlagEncrypted) == 0) {
            // The deflate stream ends itself; the descriptor follows it.
            buffer.Clear();
            const InflateResult result = Inflate(content.substr(static_cast<std::size_t>(entry.dataStart)),
                                                 kRawDeflate, buffer, context);
            if (result.end == InflateEnd::Stopped) return;
            if (const char* reason = InflateEndReason(result.end)) context.partial(entry.name, reason);
            if (!IsFolder(entry.name) && !context.member(entry.name, buffer.View())) return;
            buffer.Clear();
            if (result.end != InflateEnd::Done) return;
            next = entry.dataStart + result.consumed;
        } else {
            // Stored (or encrypted) data of unknown length: it runs to the
            // descriptor's signature.
            const std::size_t found = content.find(kDescriptorSignature, static_cast<std::size_t>(entry.dataStart));
            const std::uint64_t length = (found == std::string_view::npos ? content.size() : found) - entry.dataStart;
            if (!IsFolder(entry.name) && !DecodeMember(content, entry, length, true, context, buffer)) return;
            if (found == std::string_view::npos) return;
            next = found;
        }
        if (deferred || (entry.flags & kFlagDescriptor) != 0) {
            if (HasAt(content, next, kDescriptorSignature)) next += 4;
            next += 12;  // crc, sizes (zip64 ones are 8 bytes longer: the signature search below copes)
            if (!HasAt(content, next, kLocalSignature) && HasAt(content, next + 8, kLocalSignature)) next += 8;
        }
        at = next;
    }
}

void Decode(std::string_view content, DecodeContext& context) {
    DecodeBuffer buffer;
    std::vector<Entry> entries;
    if (!ReadCentral(content, entries, context)) {
        // A program whose last bytes only looked like an archive's end is
        // no archive, cut or not.
        if (HasAt(content, 0, kLocalSignature) || HasAt(content, 0, kSpanSignature) || HasAt(content, 0, kEndSignature))
            WalkLocal(content, context, buffer);
        return;
    }
    for (Entry& entry : entries)
        if (!ReadLocal(content, entry)) entry.dataStart = 0;
    MarkOverlaps(entries);
    for (const Entry& entry : entries) {
        if (context.stopRequested && context.stopRequested()) return;
        if (IsFolder(entry.name) && entry.compressedSize == 0) continue;
        if (entry.dataStart == 0) {
            context.partial(entry.name, "cut short");
            continue;
        }
        if (entry.overlaps) {
            context.partial(entry.name, "malformed: members overlap");
            continue;
        }
        if (!DecodeMember(content, entry, entry.compressedSize, true, context, buffer)) return;
    }
}

}  // namespace

const Format kZipFormat = {"zip", Bid, Decode};

bool MayHoldAppendedArchive(std::string_view head) { return StartsProgram(head); }

bool EndsAsAppendedArchive(std::string_view tail) { return FindEnd(tail).has_value(); }

}  // namespace Halvo::Detection::Content
