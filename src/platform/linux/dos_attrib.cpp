// The stored forms of file attribute bits on the emulated machine.
#include "platform/linux/machine.h"

#include "platform/file_attributes.h"

namespace Halvo::Platform {
namespace {

// Reads "0x" or "0X" and one to eight hex digits, ignoring whatever follows the first NUL;
// anything else gives no value.
std::optional<std::uint32_t> DecodeHexText(std::string_view value) {
    if (const size_t nul = value.find('\0'); nul != std::string_view::npos)
        value = value.substr(0, nul);
    if (value.size() < 3 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X'))
        return std::nullopt;
    value.remove_prefix(2);
    // Eight digits fill 32 bits; a ninth would push the first one out of the result.
    if (value.size() > 8) return std::nullopt;
    std::uint32_t bits = 0;
    for (char c : value) {
        std::uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
        // For "0x21", bits goes from 0 to 2, then to (2 << 4) | 1 = 0x21.
        bits = (bits << 4) | digit;
    }
    return bits;
}

// The caller must have checked that at + width lies within bytes.
std::uint32_t LittleEndian(std::string_view bytes, size_t at, size_t width) {
    std::uint32_t v = 0;
    for (size_t k = width; k-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
}

size_t AlignUp(size_t at, size_t to) { return (at + to - 1) / to * to; }

// Samba's record: text, NUL, u16 version, u16 tag (== version), record.
std::optional<std::uint32_t> DecodeSambaRecord(std::string_view value) {
    const size_t nul = value.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    // With empty text the NUL is at 0, so version sits at 2, tag at 4 and the record at AlignUp(6,
    // 4) = 8.
    size_t at = AlignUp(nul + 1, 2);
    if (value.size() < at + 4) return std::nullopt;
    const std::uint32_t version = LittleEndian(value, at, 2);
    const std::uint32_t tag = LittleEndian(value, at + 2, 2);
    if (version < 1 || version > 5 || tag != version) return std::nullopt;
    at = AlignUp(at + 4, 4);
    if (version == 1) {
        if (value.size() < at + 4) return std::nullopt;
        return LittleEndian(value, at, 4);
    }
    if (value.size() < at + 8) return std::nullopt;
    const std::uint32_t flags = LittleEndian(value, at, 4);
    // From version 3 on, the attribute word counts only if bit 0 of the flags is set; version 2 is
    // taken without that test.
    if (version >= 3 && (flags & 0x1) == 0) return std::nullopt;
    return LittleEndian(value, at + 4, 4);
}

}  // namespace

// The text form goes first, so a record that starts with valid hex text is answered from that text
// and its binary part is not looked at.
std::optional<std::uint32_t> DecodeDosAttrib(std::string_view value) {
    if (auto bits = DecodeHexText(value)) return bits;
    return DecodeSambaRecord(value);
}

}  // namespace Halvo::Platform
