/*
 * Turns a signature database file into records, and records back into file bytes. Reading runs
 * from ReadDatabaseFile through DecipherDatabase to ParseDatabasePlaintext: the whole file is
 * loaded, deciphered in one piece, then cut into records. Writing is left to the caller in two
 * steps, SerializeDatabasePlaintext and then EncipherDatabase. Both directions share the key and
 * IV below and the little-endian helpers, so a change to the layout has to be made in the parser
 * and the serializer together.
 */
#include "common/signature_file.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "platform/crypto.h"
#include "platform/engine_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Common {
namespace {

// Two digits make a byte, the first one the high half: "4f" gives 4 * 16 + 15 = 79. The throws
// double as compile errors, because a constexpr variable cannot be initialised by an expression
// that throws.
template <size_t N>
constexpr std::array<std::uint8_t, N> FromHex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() != 2 * N) throw std::invalid_argument("wrong hex length");
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
    return out;
}

// The build's key and IV (CMake checks their form; a wrong length fails here
// at compile time).
constexpr auto kKey = FromHex<32>(HALVO_DB_KEY_HEX);
constexpr auto kIv = FromHex<16>(HALVO_DB_IV_HEX);

// The caller must have checked that four bytes lie at `at`; indexing a string_view checks nothing.
// The casts through unsigned char stop a byte of 0x80 or more from being sign-extended over the
// higher bytes.
std::uint32_t ReadU32(std::string_view s, size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

std::uint16_t ReadU16(std::string_view s, size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      static_cast<unsigned char>(s[at + 1]) << 8);
}

void AppendU32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

void AppendU16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// Smallest record: empty name, empty pattern, three attributes.
constexpr size_t kMinRecordBytes = 2 + 4 + 12;

}  // namespace

std::string VersionText(std::uint32_t v) {
    return std::to_string(v / 10000) + "." + std::to_string((v / 100) % 100) + "." +
           std::to_string(v % 100);
}

std::optional<std::uint32_t> ParseVersionText(std::string_view text) {
    std::uint64_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const size_t end = i < 2 ? text.find('.') : text.size();
        // Ten digits are enough for 4294967295 and cannot overflow the 64-bit parts, which is why
        // the result of from_chars goes unchecked.
        if (end == std::string_view::npos || end == 0 || end > 10) return std::nullopt;
        const std::string_view part = text.substr(0, end);
        if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        text.remove_prefix(i < 2 ? end + 1 : end);
    }
    if (parts[1] > 99 || parts[2] > 99) return std::nullopt;
    const std::uint64_t v = parts[0] * 10000 + parts[1] * 100 + parts[2];
    // The largest text taken is "429496.72.95", which is 4294967295; "429496.72.96" is one too
    // many.
    if (parts[0] > std::numeric_limits<std::uint32_t>::max() / 10000 ||
        v > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

std::optional<std::string> DecipherDatabase(std::string_view ciphertext) {
    std::error_code ec;
    auto plain = Platform::Aes256CbcDecrypt(kKey, kIv, ciphertext, ec);
    if (!plain || plain->empty()) return std::nullopt;
    return plain;
}

std::string EncipherDatabase(std::string_view plaintext) {
    try {
        return Platform::Aes256CbcEncrypt(kKey, kIv, plaintext);
    } catch (const std::runtime_error&) {
        // Failures that are not runtime_errors, such as std::bad_alloc, pass through unchanged.
        throw std::runtime_error("cannot encipher the database");
    }
}

// `at` never passes the end of `plain`, and stored lengths are compared with the bytes left before
// they are added to `at`, so a huge length neither wraps the subtraction nor leads to a read
// outside.
bool ParseDatabasePlaintext(std::string_view plain, SignatureFile& out) {
    if (plain.size() < 8) return false;
    out.versionNumber = ReadU32(plain, 0);
    out.announcedCount = ReadU32(plain, 4);
    out.recordsRead = 0;
    out.records.clear();
    // Never reserve more records than the rest of the plaintext can hold: a
    // damaged count must not cost a huge allocation.
    out.records.reserve(std::min<size_t>(out.announcedCount, (plain.size() - 8) / kMinRecordBytes));
    // The views point into `plain`, so they stay valid while records are moved into the vector.
    std::unordered_set<std::string_view> names;
    names.reserve(out.records.capacity());

    size_t at = 8;
    while (out.recordsRead < out.announcedCount) {
        const size_t left = plain.size() - at;
        if (left < 2) break;
        const size_t nameLen = ReadU16(plain, at);
        if (left - 2 < nameLen) break;
        const std::string_view name = plain.substr(at + 2, nameLen);
        at += 2 + nameLen;
        if (plain.size() - at < 4) break;
        const size_t patternLen = ReadU32(plain, at);
        if (plain.size() - at - 4 < patternLen) break;
        const std::string_view pattern = plain.substr(at + 4, patternLen);
        at += 4 + patternLen;
        if (plain.size() - at < 12) break;
        SignatureRecord record;
        for (int k = 0; k < 3; ++k) record.attributes[static_cast<size_t>(k)] = ReadU32(plain, at + 4 * static_cast<size_t>(k));
        at += 12;
        // The first record of a name wins; a later one is dropped before its strings are copied.
        if (names.insert(name).second) {
            record.name.assign(name);
            record.pattern.assign(pattern);
            out.records.push_back(std::move(record));
        }
        // Duplicates count, cut records do not: N = 3 with the names A, B, A ends with recordsRead
        // 3 and two records, while recordsRead below announcedCount tells that the plaintext ended
        // early.
        ++out.recordsRead;
    }
    return true;
}

std::string SerializeDatabasePlaintext(std::uint32_t versionNumber,
                                       const std::vector<SignatureRecord>& records) {
    if (records.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many signature records");
    // The first pass checks the lengths and adds up the exact size, so an oversized record throws
    // before output is built. A name of 3 and a pattern of 4 bytes take 2 + 3 + 4 + 4 + 12 = 25.
    size_t total = 8;
    for (const SignatureRecord& r : records) {
        if (r.name.size() > std::numeric_limits<std::uint16_t>::max())
            throw std::length_error("signature name longer than 65535 bytes: " + r.name.substr(0, 64));
        if (r.pattern.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("signature pattern too long: " + r.name);
        total += 2 + r.name.size() + 4 + r.pattern.size() + 12;
    }
    std::string out;
    out.reserve(total);
    AppendU32(out, versionNumber);
    AppendU32(out, static_cast<std::uint32_t>(records.size()));
    for (const SignatureRecord& r : records) {
        AppendU16(out, static_cast<std::uint16_t>(r.name.size()));
        out += r.name;
        AppendU32(out, static_cast<std::uint32_t>(r.pattern.size()));
        out += r.pattern;
        for (std::uint32_t a : r.attributes) AppendU32(out, a);
    }
    return out;
}

// `out` is first written once the plaintext has passed the header check, so after a false result
// it still holds what the caller had in it.
bool ReadDatabaseFile(std::u16string_view path, SignatureFile& out, std::string& error) {
    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    const auto native = Platform::ToNative(path);
    if (!native) {
        error = shown + ": cannot be opened (the path has no place on this machine)";
        return false;
    }
    std::string bytes;
    if (const std::error_code ec = Platform::ReadStateFile(*native, kMaxDatabaseFileBytes, bytes)) {
        if (ec == std::errc::file_too_large)
            error = shown + ": cannot be read (larger than " + std::to_string(kMaxDatabaseFileBytes >> 20) +
                    " MiB)";
        else
            error = shown + ": cannot be opened (" + Platform::StateFileErrorText(ec) + ")";
        return false;
    }
    if (bytes.empty()) {
        error = shown + ": the file is empty";
        return false;
    }
    auto plain = DecipherDatabase(bytes);
    // The enciphered bytes go before the records are built, so that a load
    // holds at most two copies of the file's size at any time.
    std::string().swap(bytes);
    if (!plain) {
        error = shown + ": cannot be deciphered (not a signature database, damaged, or "
                        "enciphered under another key)";
        return false;
    }
    if (!ParseDatabasePlaintext(*plain, out)) {
        error = shown + ": too short for a signature database header";
        return false;
    }
    return true;
}

}  // namespace Halvo::Common
