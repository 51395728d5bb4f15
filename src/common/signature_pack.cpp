/*
 * Loads signatures from text lists or binary packs, and writes packs. LoadSignatureSource picks
 * the route by the first bytes: text goes line by line through TakeLine to TakeHash or TakeBody, a
 * pack goes to ParsePack, which checks the trailing digest before it hands entries to the sink one
 * by one. Body signatures travel in a pack as text and are parsed again by TakeBody, so both
 * routes obey the same pattern rules. SerializePack and ParsePack must agree on field order and
 * widths. A failure can come after entries were delivered, so a false result means the collected
 * set is incomplete.
 */
#include "common/signature_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "platform/engine_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Common {
namespace {

using Platform::DigestKind;

// The explicit length keeps the closing zero byte, which a string_view made from the bare literal
// would drop.
constexpr std::string_view kMagic("HALVOSP\0", 8);
constexpr std::uint32_t kFormat = 1;
constexpr std::size_t kDigestBytes = 32;
// Lines longer than this are refused.
constexpr std::size_t kMaxLine = kMaxPatternText + 4096;

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Twenty digits is the length of 18446744073709551615, the largest 64-bit value; a larger number
// of the same length still passes here, so TakeHash checks for overflow itself.
bool IsDecimal(std::string_view s) {
    return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t v = 0;
        if ((c & 0xE0) == 0xC0) n = 1, v = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) n = 2, v = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) n = 3, v = c & 0x07;
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            v = (v << 6) | (d & 0x3F);
        }
        // C0 AF decodes to 0x2F, which fits in one byte, and is refused as overlong; ED A0 80
        // decodes to 0xD800, a surrogate.
        if ((n == 1 && v < 0x80) || (n == 2 && v < 0x800) || (n == 3 && v < 0x10000) || v > 0x10FFFF ||
            (v >= 0xD800 && v <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// Applied to names from text and from packs alike. The length limit is that of the 16-bit field
// SerializePack writes. Bytes are cast to unsigned first, as a signed char from 0x80 up would be
// negative and count as a control character.
bool CheckName(std::string_view name, std::string& why) {
    if (name.empty()) why = "empty signature name";
    else if (name.size() > std::numeric_limits<std::uint16_t>::max()) why = "signature name longer than 65535 bytes";
    else if (!IsUtf8(name)) why = "signature name is not valid UTF-8";
    else if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        why = "signature name holds a control character";
    else return true;
    return false;
}

// Empty fields are kept: "a::b" gives "a", "" and "b", and an empty line gives one empty field.
// The views point into `line`.
std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t colon = line.find(':', at);
        fields.push_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
        if (colon == std::string_view::npos) break;
        at = colon + 1;
    }
    return fields;
}

// Fields after the required ones: at most two engine levels.
bool CheckLevels(const std::vector<std::string_view>& fields, std::size_t required, std::string& why) {
    if (fields.size() > required + 2) {
        why = "too many fields (" + std::to_string(fields.size()) + ")";
        return false;
    }
    for (std::size_t i = required; i < fields.size(); ++i)
        if (!IsDecimal(fields[i])) {
            why = "field " + std::to_string(i + 1) + " is not an engine level (a decimal number)";
            return false;
        }
    return true;
}

// The signature is built aside and appended as the last step, so a refused line leaves `into`
// unchanged.
bool TakeHash(const std::vector<std::string_view>& fields, SourceForm form, SignaturePack& into, std::string& why) {
    if (fields.size() < 3) {
        why = form == SourceForm::Hdb ? "expected MD5:SIZE:Name" : "expected SHA1:SIZE:Name or SHA256:SIZE:Name";
        return false;
    }
    if (!CheckLevels(fields, 3, why)) return false;
    const std::string_view hex = fields[0];
    HashSignature h;
    // The form and the number of digits together choose the digest: 64 digits under Hsb mean
    // SHA-256, under Hdb they are an error. All three accepted lengths are even, so the pairwise
    // loop below never reads past the end.
    if (form == SourceForm::Hdb && hex.size() == 32) h.kind = DigestKind::Md5;
    else if (form == SourceForm::Hsb && hex.size() == 40) h.kind = DigestKind::Sha1;
    else if (form == SourceForm::Hsb && hex.size() == 64) h.kind = DigestKind::Sha256;
    else {
        why = form == SourceForm::Hdb ? "an MD5 hash is 32 hex digits, not " + std::to_string(hex.size())
                                      : "a SHA-1 or SHA-256 hash is 40 or 64 hex digits, not " + std::to_string(hex.size());
        return false;
    }
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int a = HexValue(hex[i]);
        const int b = HexValue(hex[i + 1]);
        if (a < 0 || b < 0) {
            why = "the hash holds a character that is not a hex digit";
            return false;
        }
        h.digest.push_back(static_cast<char>(a * 16 + b));
    }
    if (fields[1] != "*") {
        if (!IsDecimal(fields[1])) {
            why = "size '" + std::string(fields[1]) + "' is not a decimal number or '*'";
            return false;
        }
        // strtoull reports overflow through errno and never resets it, so an old value would look
        // like a failure here. IsDecimal has already refused the signs and blanks strtoull would
        // accept, and the string copy supplies the closing zero it needs.
        errno = 0;
        const unsigned long long v = std::strtoull(std::string(fields[1]).c_str(), nullptr, 10);
        // kAnySize itself is refused too, so no size written in digits can be taken for that
        // value.
        if (errno != 0 || v >= kAnySize) {
            why = "size '" + std::string(fields[1]) + "' is too large";
            return false;
        }
        h.size = v;
    }
    if (!CheckName(fields[2], why)) return false;
    h.name.assign(fields[2]);
    into.hashes.push_back(std::move(h));
    return true;
}

// As in TakeHash, nothing is appended until all parts have parsed. The offset and pattern texts
// are kept beside their parsed forms because SerializePack writes the texts.
bool TakeBody(std::string_view name, std::string_view target, std::string_view offset, std::string_view pattern,
              SignaturePack& into, std::string& why) {
    if (!CheckName(name, why)) return false;
    BodySignature b;
    if (!ParseTargetType(target, b.target, why)) return false;
    if (!ParseBodyOffset(offset, b.offset, why)) return false;
    if (!ParseBodyPattern(pattern, b.pattern, why)) return false;
    b.name.assign(name);
    b.offsetText.assign(offset);
    b.patternText.assign(pattern);
    into.bodies.push_back(std::move(b));
    return true;
}

bool TakeLine(std::string_view line, SourceForm form, SignaturePack& into, std::string& why) {
    if (line.size() > kMaxLine) {
        why = "line longer than " + std::to_string(kMaxLine) + " characters";
        return false;
    }
    const auto fields = Split(line);
    switch (form) {
        case SourceForm::Hdb:
        case SourceForm::Hsb: return TakeHash(fields, form, into, why);
        case SourceForm::Ndb:
            if (fields.size() < 4) {
                why = "expected Name:TargetType:Offset:HexSignature";
                return false;
            }
            if (!CheckLevels(fields, 4, why)) return false;
            return TakeBody(fields[0], fields[1], fields[2], fields[3], into, why);
        case SourceForm::Lines:
            // Two fields mean a signature for any file type at any position. This form lets blanks
            // stand around the name and the pattern; the others pass their fields on as written.
            if (fields.size() == 2) return TakeBody(Trim(fields[0]), "0", "*", Trim(fields[1]), into, why);
            if (fields.size() == 4) return TakeBody(Trim(fields[0]), fields[1], fields[2], Trim(fields[3]), into, why);
            why = "expected Name:HEXPATTERN or Name:TargetType:Offset:HEXPATTERN";
            return false;
    }
    return false;
}

void AppendU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void AppendU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void AppendU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bounded reader over the pack's bytes.
class Cursor {
public:
    explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
    // A refused read moves nothing. The comparison uses the bytes left instead of at_ + n, which
    // could wrap; at_ never exceeds the size.
    bool Take(std::size_t n, std::string_view& out) {
        if (bytes_.size() - at_ < n) return false;
        out = bytes_.substr(at_, n);
        at_ += n;
        return true;
    }
    template <typename T>
    bool Int(T& out) {
        std::string_view b;
        if (!Take(sizeof(T), b)) return false;
        out = 0;
        // Starts from the last byte, the highest one: 34 12 gives 0x12, then 0x1234.
        for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>((out << 8) | static_cast<unsigned char>(b[i]));
        return true;
    }
    std::size_t Left() const { return bytes_.size() - at_; }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

// Only the part from the last dot counts, in upper or lower case, so "list.old.HDB" is Hdb.
SourceForm SourceFormOf(std::string_view fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return SourceForm::Lines;
    std::string ext;
    for (char c : fileName.substr(dot)) ext.push_back(Lower(c));
    if (ext == ".hdb") return SourceForm::Hdb;
    if (ext == ".hsb") return SourceForm::Hsb;
    if (ext == ".ndb") return SourceForm::Ndb;
    return SourceForm::Lines;
}

bool ParseSignatureText(std::string_view text, SourceForm form, SignaturePack& into,
                        std::vector<std::string>& errors, std::size_t maxErrors) {
    // `errors` may already hold messages of the caller, so success is judged by growth; the limit
    // maxErrors counts those older messages as well.
    const std::size_t before = errors.size();
    std::size_t lineNumber = 0;
    // A text that ends in a line break gives one more, empty line, which is skipped; after the
    // last line `pos` is one past the size and ends the loop.
    for (std::size_t pos = 0; pos <= text.size() && errors.size() < maxErrors;) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        std::string why;
        // Good lines before and after a bad one stay in `into`; parsing goes on so that one run
        // can report several faults.
        if (!TakeLine(line, form, into, why)) errors.push_back("line " + std::to_string(lineNumber) + ": " + why);
    }
    return errors.size() == before;
}

std::string HexOf(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(digits[u >> 4]);
        out.push_back(digits[u & 0xF]);
    }
    return out;
}

// Layout: the 8-byte magic, four u32 (format, version, number of hashes, number of bodies), the
// hashes, the bodies, and a SHA-256 of all that comes before it. Integers are little-endian.
std::string SerializePack(const SignaturePack& pack) {
    if (pack.hashes.size() > UINT32_MAX || pack.bodies.size() > UINT32_MAX)
        throw std::length_error("too many signatures for one pack");
    std::string out(kMagic);
    AppendU32(out, kFormat);
    AppendU32(out, pack.versionNumber);
    AppendU32(out, static_cast<std::uint32_t>(pack.hashes.size()));
    AppendU32(out, static_cast<std::uint32_t>(pack.bodies.size()));
    for (const HashSignature& h : pack.hashes) {
        // The kind also stands for the length of the digest, which is written without one of its
        // own. ParsePack maps these numbers back, so they must not change within a format.
        out.push_back(static_cast<char>(h.kind == DigestKind::Md5 ? 0 : h.kind == DigestKind::Sha1 ? 1 : 2));
        AppendU64(out, h.size);
        out += h.digest;
        AppendU16(out, static_cast<std::uint16_t>(h.name.size()));
        out += h.name;
    }
    for (const BodySignature& b : pack.bodies) {
        out.push_back(static_cast<char>(b.target));
        AppendU16(out, static_cast<std::uint16_t>(b.name.size()));
        out += b.name;
        AppendU16(out, static_cast<std::uint16_t>(b.offsetText.size()));
        out += b.offsetText;
        AppendU32(out, static_cast<std::uint32_t>(b.patternText.size()));
        out += b.patternText;
    }
    const auto digest = Platform::Sha256Of(out);
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return out;
}

bool ParsePack(std::string_view bytes, const PackSink& sink, std::string& why) {
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic) {
        why = "not a signature pack";
        return false;
    }
    // 8 bytes of magic, 16 for the four header integers and 32 of digest make 56 at least. This
    // test is what lets the header's Int calls below go unchecked.
    if (bytes.size() < kMagic.size() + 16 + kDigestBytes) {
        why = "cut short";
        return false;
    }
    const std::string_view body = bytes.substr(0, bytes.size() - kDigestBytes);
    const auto digest = Platform::Sha256Of(body);
    if (std::memcmp(digest.data(), bytes.data() + body.size(), kDigestBytes) != 0) {
        why = "damaged (its check digest does not match its content)";
        return false;
    }
    Cursor c(body.substr(kMagic.size()));
    std::uint32_t format = 0;
    std::uint32_t hashes = 0;
    std::uint32_t bodies = 0;
    c.Int(format);
    if (format != kFormat) {
        why = "pack format " + std::to_string(format) + " is not one this engine reads (it reads " +
              std::to_string(kFormat) + ")";
        return false;
    }
    std::uint32_t version = 0;
    c.Int(version);
    c.Int(hashes);
    c.Int(bodies);
    // Each entry takes at least 11 bytes: counts beyond that are a lie.
    if (hashes > c.Left() / 11 || bodies > c.Left() / 7) {
        why = "its signature counts exceed its size";
        return false;
    }
    if (sink.onStart) sink.onStart(version, hashes, bodies);
    HashSignature h;  // reused: its strings keep their room
    for (std::uint32_t i = 0; i < hashes; ++i) {
        std::uint8_t kind = 0;
        std::uint16_t nameLength = 0;
        std::string_view digestBytes;
        std::string_view name;
        if (!c.Int(kind) || kind > 2 || !c.Int(h.size)) {
            why = "hash " + std::to_string(i + 1) + " is damaged";
            return false;
        }
        h.kind = kind == 0 ? DigestKind::Md5 : kind == 1 ? DigestKind::Sha1 : DigestKind::Sha256;
        if (!c.Take(Platform::DigestLength(h.kind), digestBytes) || !c.Int(nameLength) || !c.Take(nameLength, name) ||
            !CheckName(name, why)) {
            why = "hash " + std::to_string(i + 1) + " is damaged";
            return false;
        }
        h.digest.assign(digestBytes);
        h.name.assign(name);
        // `h` is overwritten by the next entry, so a sink must copy what it keeps.
        sink.onHash(h);
    }
    // Receives what TakeBody appends. It is cleared in each round so that front() is the entry
    // just read, which is then moved out to the sink.
    SignaturePack one;
    for (std::uint32_t i = 0; i < bodies; ++i) {
        std::uint8_t target = 0;
        std::uint16_t nameLength = 0;
        std::uint16_t offsetLength = 0;
        std::uint32_t patternLength = 0;
        std::string_view name;
        std::string_view offset;
        std::string_view pattern;
        if (!c.Int(target) || !c.Int(nameLength) || !c.Take(nameLength, name) || !c.Int(offsetLength) ||
            !c.Take(offsetLength, offset) || !c.Int(patternLength) || !c.Take(patternLength, pattern)) {
            why = "body signature " + std::to_string(i + 1) + " is damaged";
            return false;
        }
        std::string reason;
        one.bodies.clear();
        // The target byte goes back to decimal text for ParseTargetType, which takes "0" and "1"
        // and so refuses a byte of 2.
        if (!TakeBody(name, std::to_string(target), offset, pattern, one, reason)) {
            why = "body signature " + std::to_string(i + 1) + " cannot be taken: " + reason;
            return false;
        }
        sink.onBody(std::move(one.bodies.front()));
    }
    // By now the sink has had every entry, so a caller must throw away what it gathered when false
    // comes back.
    if (c.Left() != 0) {
        why = "bytes follow its last signature";
        return false;
    }
    return true;
}

// `out` starts empty, and after a failure it may hold the entries before the damaged one.
bool ParsePack(std::string_view bytes, SignaturePack& out, std::string& why) {
    out = SignaturePack{};
    PackSink sink;
    sink.onStart = [&](std::uint32_t version, std::uint32_t hashes, std::uint32_t bodies) {
        out.versionNumber = version;
        out.hashes.reserve(hashes);
        out.bodies.reserve(bodies);
    };
    sink.onHash = [&](const HashSignature& h) { out.hashes.push_back(h); };
    sink.onBody = [&](BodySignature&& b) { out.bodies.push_back(std::move(b)); };
    return ParsePack(bytes, sink, why);
}

bool ReadPackFile(std::u16string_view path, const PackSink& sink, std::string& error) {
    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    const auto native = Platform::ToNative(path);
    if (!native) {
        error = shown + ": cannot be opened (the path has no place on this machine)";
        return false;
    }
    std::string bytes;
    if (const std::error_code ec = Platform::ReadStateFile(*native, kMaxPackFileBytes, bytes)) {
        error = shown + (ec == std::errc::file_too_large
                             ? ": cannot be read (larger than " + std::to_string(kMaxPackFileBytes >> 20) + " MiB)"
                             : ": cannot be opened (" + Platform::StateFileErrorText(ec) + ")");
        return false;
    }
    std::string why;
    if (!ParsePack(bytes, sink, why)) {
        error = shown + ": " + why;
        return false;
    }
    return true;
}

// `out` is emptied first, but messages are added to what `errors` already holds. The size limit of
// packs applies to text lists as well.
bool LoadSignatureSource(std::u16string_view path, SignaturePack& out, std::vector<std::string>& errors,
                         std::size_t maxErrors) {
    out = SignaturePack{};
    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    const auto native = Platform::ToNative(path);
    if (!native) {
        errors.push_back(shown + ": cannot be opened (the path has no place on this machine)");
        return false;
    }
    std::string bytes;
    if (const std::error_code ec = Platform::ReadStateFile(*native, kMaxPackFileBytes, bytes)) {
        errors.push_back(shown + ": cannot be opened (" + Platform::StateFileErrorText(ec) + ")");
        return false;
    }
    // Content decides before the name: a pack called "x.ndb" is still read as a pack.
    if (bytes.starts_with(kMagic)) {
        std::string why;
        if (ParsePack(bytes, out, why)) return true;
        errors.push_back(shown + ": " + why);
        return false;
    }
    std::vector<std::string> lines;
    const bool ok = ParseSignatureText(bytes, SourceFormOf(Platform::Utf16UnitsToUtf8(native->filename().u16string())), out, lines, maxErrors);
    for (std::string& line : lines) errors.push_back(shown + ": " + line);
    return ok;
}

}  // namespace Halvo::Common
