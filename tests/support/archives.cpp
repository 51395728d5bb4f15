/*
 * Builds archives byte by byte by appending to a std::string, so each function returns the
 * finished file and an offset is simply the string's length at that moment. Fixed-width
 * little-endian writers serve the zip and gzip fields, while tar fields are octal text in 512-byte
 * blocks. Compressed data comes from one piecewise deflate loop, used both for input held in
 * memory and for zeros generated on the way. Noise stands apart and only makes test content.
 * Sizes, checksums and offsets must be taken before or after an append exactly as written, since
 * later headers refer back to them.
 */
#include "support/archives.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <zlib.h>

namespace Halvo::Testing {
namespace {

// Low byte first, as zip and gzip want it: 0x0403 goes out as 03 04. Bits above the sixteenth are
// dropped.
void Put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Takes 64 bits and keeps the low 32, so callers can pass a size directly; gzip's length field
// wants just that remainder.
void Put32(std::string& out, std::uint64_t v) {
    Put16(out, static_cast<std::uint32_t>(v & 0xFFFF));
    Put16(out, static_cast<std::uint32_t>((v >> 16) & 0xFFFF));
}
void Put64(std::string& out, std::uint64_t v) {
    Put32(out, v & 0xFFFFFFFFu);
    Put32(out, v >> 32);
}

std::uint32_t Crc(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Feeds `more(buffer)` pieces to a raw deflate stream until it says none
// are left.
template <typename More>
std::string DeflatePieces(More&& more) {
    z_stream stream{};
    // Negative window bits give a raw stream without zlib's header and checksum, because zip and
    // gzip put their own around it.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out;
    std::string piece;
    char buffer[1 << 16];
    bool last = false;
    while (!last) {
        // The callback fills the piece before it says whether more follow, so the last piece still
        // carries data and goes in with Z_FINISH. It may be empty; the stream is then just closed.
        last = !more(piece);
        stream.next_in = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_in = static_cast<uInt>(piece.size());
        // A full buffer means deflate may hold more output, so it is called again. Room left over
        // means that this piece is used up and its string can be refilled.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

}  // namespace

std::string Noise(std::size_t count) {
    std::string out(count, '\0');
    std::uint32_t state = 0x12345678u;
    for (char& c : out) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(state >> 24);
    }
    return out;
}

std::string Deflate(std::string_view data) {
    bool given = false;
    return DeflatePieces([&](std::string& piece) {
        piece.assign(given ? std::string_view() : data);
        given = true;
        return false;
    });
}

std::string DeflateZeros(std::uint64_t count) {
    std::uint64_t left = count;
    return DeflatePieces([&](std::string& piece) {
        // At most 1 MiB is held at a time: 2.5 MiB goes in as 1, 1 and 0.5 MiB, and the callback
        // returns false with the third. A count of 0 gives one empty piece and a valid empty
        // stream.
        const std::uint64_t n = std::min<std::uint64_t>(left, 1 << 20);
        piece.assign(static_cast<std::size_t>(n), '\0');
        left -= n;
        return left != 0;
    });
}

std::string MakeZip(const std::vector<ZipMember>& members, const ZipOptions& options) {
    std::string out;
    std::string central;
    std::uint64_t entries = 0;
    // Central records collect in their own string while members go to `out`, because the directory
    // has to follow the last member. The loop and the repeats share this lambda, which also keeps
    // the entry count for the end records.
    const auto centralEntry = [&](const ZipMember& m, std::uint16_t flags, std::uint32_t crc,
                                  std::uint64_t csize, std::uint64_t usize, std::uint64_t offset) {
        central += std::string("PK\x01\x02", 4);
        Put16(central, 45);
        // The version needed to extract: 4.5 for zip64, 2.0 for deflate.
        Put16(central, options.zip64 ? 45 : 20);
        Put16(central, flags);
        Put16(central, m.method);
        Put16(central, 0);
        // A DOS date of 1 January 1980 (month 1 shifted left by 5, plus day 1); a zero here would
        // name no valid month or day.
        Put16(central, 0x21);
        Put32(central, crc);
        Put32(central, options.zip64 ? 0xFFFFFFFFu : csize);
        Put32(central, options.zip64 ? 0xFFFFFFFFu : usize);
        Put16(central, static_cast<std::uint32_t>(m.name.size()));
        // 28 is the 4-byte head of the extra field plus its three 8-byte values.
        Put16(central, options.zip64 ? 28 : 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0);
        Put32(central, options.zip64 ? 0xFFFFFFFFu : offset);
        central += m.name;
        if (options.zip64) {
            Put16(central, 1);
            Put16(central, 24);
            // The zip64 field puts the decoded size before the compressed one, the reverse of the
            // 32-bit fields above.
            Put64(central, usize);
            Put64(central, csize);
            Put64(central, offset);
        }
        ++entries;
    };
    std::uint64_t firstOffset = 0;
    std::uint16_t firstFlags = 0;
    std::uint32_t firstCrc = 0;
    std::uint64_t firstC = 0, firstU = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const ZipMember& m = members[i];
        const std::string data = !m.compressed.empty() ? m.compressed : m.method == 8 ? Deflate(m.data) : m.data;
        const std::uint64_t usize = !m.compressed.empty() ? m.decodedSize : m.data.size();
        // Taken over `data` even when `compressed` is given, so the checksum matches only if the
        // caller sets `data` to what those bytes decode to.
        const std::uint32_t crc = Crc(m.data);
        // Bit 3 announces a descriptor and bit 0 encryption, so both together give 9. The member's
        // own flags can add bits but not clear these.
        const std::uint16_t flags = static_cast<std::uint16_t>((m.descriptor ? 8 : 0) | (m.encrypted ? 1 : 0) | m.flags);
        const std::uint64_t offset = out.size();
        out += std::string("PK\x03\x04", 4);
        Put16(out, options.zip64 ? 45 : 20);
        Put16(out, flags);
        Put16(out, m.method);
        Put16(out, 0);
        Put16(out, 0x21);
        Put32(out, m.descriptor ? 0 : crc);
        Put32(out, m.descriptor ? 0 : options.zip64 ? 0xFFFFFFFFu : data.size());
        Put32(out, m.descriptor ? 0 : options.zip64 ? 0xFFFFFFFFu : usize);
        Put16(out, static_cast<std::uint32_t>(m.name.size()));
        Put16(out, options.zip64 ? 20 : 0);
        out += m.name;
        if (options.zip64) {
            Put16(out, 1);
            Put16(out, 16);
            Put64(out, m.descriptor ? 0 : usize);
            Put64(out, m.descriptor ? 0 : data.size());
        }
        out += data;
        if (m.descriptor) {
            out += std::string("PK\x07\x08", 4);
            Put32(out, crc);
            Put32(out, data.size());
            Put32(out, usize);
        }
        // Kept so that repeated central entries state the same values as the first member's own.
        if (i == 0) {
            firstOffset = offset;
            firstFlags = flags;
            firstCrc = crc;
            firstC = data.size();
            firstU = usize;
        }
        centralEntry(m, flags, crc, data.size(), usize, offset);
    }
    // Each repeat raises the entry count without adding data: 2 members with 3 repeats give 5
    // central entries over 2 local headers. Without members there is nothing to point at.
    for (unsigned r = 0; r < options.repeatFirst && !members.empty(); ++r)
        centralEntry(members[0], firstFlags, firstCrc, firstC, firstU, firstOffset);
    if (!options.central) return out;
    const std::uint64_t centralOffset = out.size();
    out += central;
    if (options.zip64) {
        // Noted before the record is written, because the locator after it must give this offset.
        const std::uint64_t end64 = out.size();
        out += std::string("PK\x06\x06", 4);
        // The record's length without its signature and this field: 2+2+4+4 bytes and four 8-byte
        // values make 44.
        Put64(out, 44);
        Put16(out, 45);
        Put16(out, 45);
        Put32(out, 0);
        Put32(out, 0);
        Put64(out, entries);
        Put64(out, entries);
        Put64(out, central.size());
        Put64(out, centralOffset);
        out += std::string("PK\x06\x07", 4);
        Put32(out, 0);
        Put64(out, end64);
        Put32(out, 1);
    }
    out += std::string("PK\x05\x06", 4);
    Put16(out, 0);
    Put16(out, 0);
    // All ones sends a reader to the zip64 record. Without zip64 the count has to fit 16 bits, so
    // at most 65535 entries.
    Put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries));
    Put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries));
    Put32(out, options.zip64 ? 0xFFFFFFFFu : central.size());
    Put32(out, options.zip64 ? 0xFFFFFFFFu : centralOffset);
    Put16(out, 0);
    return out;
}

std::string MakeGzip(std::string_view data, std::string_view name) {
    std::string out("\x1f\x8b\x08", 3);
    // Flag 8 says that a name ending in a zero byte follows the fixed header.
    out.push_back(name.empty() ? '\0' : '\x08');
    Put32(out, 0);
    out.push_back('\x02');
    out.push_back('\x03');
    if (!name.empty()) {
        out += name;
        out.push_back('\0');
    }
    out += Deflate(data);
    Put32(out, Crc(data));
    // The length of the uncompressed data modulo 2^32, as gzip defines it.
    Put32(out, data.size());
    return out;
}

namespace {

// Writes width - 1 digits and a zero byte: 0644 in 8 bytes is "0000644". A 12-byte size field
// therefore reaches 8 GiB less one byte.
void Octal(char* field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

std::string Header(std::string_view name, std::string_view prefix, std::uint64_t size, char type, TarStyle style) {
    char h[512] = {};
    // A name of exactly 100 bytes fills its field with no zero byte after it, which tar allows.
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 100), h);
    Octal(h + 100, 8, 0644);
    Octal(h + 108, 8, 0);
    Octal(h + 116, 8, 0);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, 0);
    h[156] = type;
    if (style == TarStyle::Gnu) {
        // Eight bytes with the literal's ending zero, covering both the magic and the version
        // field that ustar fills separately below.
        std::copy_n("ustar  ", 8, h + 257);
    } else {
        std::copy_n("ustar", 6, h + 257);
        h[263] = '0';
        h[264] = '0';
        std::copy_n(prefix.data(), std::min<std::size_t>(prefix.size(), 155), h + 345);
    }
    // The checksum counts its own field as eight spaces, so this must come after every other field
    // is set and before the sum.
    std::fill(h + 148, h + 156, ' ');
    unsigned sum = 0;
    // Bytes are summed unsigned; where char is signed, those from 0x80 up would otherwise lower
    // the sum.
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

void Pad(std::string& out) {
    // Fills up to the next 512-byte block: 1300 bytes get 236 more to reach 1536. A size already
    // on a boundary gets nothing, so empty data takes no block.
    if (out.size() % 512 != 0) out.append(512 - out.size() % 512, '\0');
}

}  // namespace

std::string MakeTar(const std::vector<TarMember>& members, TarStyle style) {
    std::string out;
    for (const TarMember& m : members) {
        std::string name = m.name;
        std::string prefix;
        if (name.size() > 100) {
            if (style == TarStyle::Ustar) {
                // The last slash at index 155 or below keeps the prefix within its 155 bytes. The
                // slash itself is dropped, as readers put it back: a 160-byte name split at index
                // 120 gives a prefix of 120 bytes and a name of 39. The name needs a slash that
                // leaves at most 100 bytes after it.
                const std::size_t slash = name.rfind('/', 155);
                prefix = name.substr(0, slash);
                name = name.substr(slash + 1);
            } else if (style == TarStyle::Gnu) {
                // The stated size counts the zero byte after the name, so a 150-byte name states
                // 151. The member's own header follows with the first 100 bytes only.
                out += Header("././@LongLink", {}, name.size() + 1, 'L', style);
                out += name;
                out.push_back('\0');
                Pad(out);
                name = name.substr(0, 100);
            } else {
                std::string record = " path=" + name + "\n";
                // A pax record starts with its own length, digits included, so the length is
                // raised until it agrees with itself. For a 120-byte name the rest is 127 bytes;
                // the search starts at 128 and stops at 130, which is 127 plus three digits.
                std::size_t length = record.size() + 1;
                while (std::to_string(length).size() + record.size() != length) ++length;
                record = std::to_string(length) + record;
                out += Header("PaxHeaders/x", {}, record.size(), 'x', style);
                out += record;
                Pad(out);
                name = name.substr(0, 100);
            }
        }
        // A stated size changes the header alone; the data and its padding follow the real size,
        // so the two can disagree.
        out += Header(name, prefix, m.statedSize >= 0 ? static_cast<std::uint64_t>(m.statedSize) : m.data.size(), m.type,
                      style);
        out += m.data;
        Pad(out);
    }
    out.append(1024, '\0');
    return out;
}

}  // namespace Halvo::Testing
