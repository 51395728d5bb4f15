// Zip, gzip and tar files built in memory for tests (with zlib's deflate),
// including the malformed ones a hostile sender would make.
#ifndef HALVO_TESTS_SUPPORT_ARCHIVES_H_
#define HALVO_TESTS_SUPPORT_ARCHIVES_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halvo::Testing {

// `count` bytes that do not compress (the same for the same count).
std::string Noise(std::size_t count);

// Raw deflate (windowBits -15) of `data`.
std::string Deflate(std::string_view data);
// Raw deflate of `count` zero bytes, built piece by piece (a bomb).
std::string DeflateZeros(std::uint64_t count);

struct ZipMember {
    ZipMember(std::string memberName, std::string memberData, std::uint16_t memberMethod = 8)
        : name(std::move(memberName)), data(std::move(memberData)), method(memberMethod) {}
    std::string name;
    std::string data;              // the member's decoded bytes
    std::uint16_t method = 8;      // 0 stored, 8 deflate; another: `data` stored as is under it
    bool descriptor = false;       // sizes in a data descriptor after the data, zero in the local header
    bool encrypted = false;        // the encryption flag (the data itself is left plain)
    std::string compressed;        // when not empty: these bytes as the member's data
    std::uint64_t decodedSize = 0; // with `compressed`: the size to state
    std::uint16_t flags = 0;       // more general purpose flags (bit 1: an LZMA end marker)
};

struct ZipOptions {
    static ZipOptions Zip64() { ZipOptions o; o.zip64 = true; return o; }
    static ZipOptions NoCentral() { ZipOptions o; o.central = false; return o; }
    static ZipOptions RepeatFirst(unsigned n) { ZipOptions o; o.repeatFirst = n; return o; }
    bool central = true;  // write the central directory and end record
    bool zip64 = false;   // zip64 extra fields and end records, 32-bit fields all ones
    // Central entries that all point at the first member's local header.
    unsigned repeatFirst = 0;
};

std::string MakeZip(const std::vector<ZipMember>& members, const ZipOptions& options = {});

// One gzip member of `data` (with `name` stored when not empty).
std::string MakeGzip(std::string_view data, std::string_view name = {});

enum class TarStyle { Ustar, Gnu, Pax };
struct TarMember {
    TarMember(std::string memberName, std::string memberData, char memberType = '0')
        : name(std::move(memberName)), data(std::move(memberData)), type(memberType) {}
    std::string name;
    std::string data;
    char type = '0';
    std::int64_t statedSize = -1;  // the size its header states, when not -1
};
// The members and the two zero blocks that end an archive. Names longer than
// 100 bytes go into the ustar prefix (Ustar, split at a '/'), a GNU long-name
// member (Gnu) or a pax header (Pax).
std::string MakeTar(const std::vector<TarMember>& members, TarStyle style = TarStyle::Ustar);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_ARCHIVES_H_
