/*
 * Turns a quarantined file's bytes into their stored form and back, and computes the HMAC checks
 * that mark files as the store's own. A writer calls Begin once for the 40-byte header, then Write
 * for the pieces in file order. ReadContainer checks that header through OpenContainer and walks
 * the pieces until the data ends. Tag and KeyedCheck share Hmac, one giving raw bytes for the
 * header, the other hex for JSON texts.
 */
#include "protection/quarantine_container.h"

#include <array>

namespace Halvo::Protection {
namespace {

constexpr std::string_view kMagic("HALVOQ2\n", 8);
constexpr std::size_t kTagBytes = 32;
// A piece grows by at most one block when enciphered.
constexpr std::size_t kMaxCipherBytes = kContainerPieceBytes + 16;
constexpr std::size_t kHmacBlock = 64;

std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The key, padded with zeros to a 64-byte block, is XORed with 0x36 for the inner hash and 0x5c
// for the outer. A 32-byte key is shorter than the block, so it need not be hashed down first.
Platform::Sha256Digest Hmac(const Platform::AesKey& key, std::string_view purpose, std::string_view data) {
    std::array<std::uint8_t, kHmacBlock> inner{}, outer{};
    for (std::size_t i = 0; i < kHmacBlock; ++i) {
        const std::uint8_t k = i < key.size() ? key[i] : 0;
        inner[i] = static_cast<std::uint8_t>(k ^ 0x36);
        outer[i] = static_cast<std::uint8_t>(k ^ 0x5c);
    }
    Platform::Sha256 first;
    first.Update(Bytes(inner.data(), inner.size()));
    first.Update(purpose);
    // The zero byte keeps purpose and data apart, so "ab" with "c" differs from "a" with "bc". The
    // length is given because a bare "\0" literal would make an empty view.
    first.Update(std::string_view("\0", 1));
    first.Update(data);
    const Platform::Sha256Digest innerDigest = first.Finish();
    Platform::Sha256 second;
    second.Update(Bytes(outer.data(), outer.size()));
    second.Update(Bytes(innerDigest.data(), innerDigest.size()));
    return second.Finish();
}

// The tag is tied to the id as well as the key, so a content file renamed to another item's id is
// refused by OpenContainer.
std::string Tag(const Platform::AesKey& storeKey, std::string_view id) {
    const Platform::Sha256Digest d = Hmac(storeKey, "content", id);
    return std::string(Bytes(d.data(), d.size()));
}

// Reads exactly `size` bytes; false at the end of the file or on an error.
bool ReadExact(Platform::SourceFile& file, char* out, std::size_t size, std::error_code& ec) {
    std::size_t got = 0;
    // One read may give fewer bytes than asked for. When the data ends early ec is what tells the
    // caller an error from a short file.
    while (got < size) {
        const auto n = file.Read(out + got, size - got, ec);
        if (!n || *n == 0) return false;
        got += *n;
    }
    return true;
}

std::string OpenErrorText(std::error_code ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "is a link, which is not followed";
    if (ec == std::errc::is_a_directory) return "is a folder, not a file";
    if (ec == std::errc::operation_not_supported) return "is not a regular file";
    return ec.message();
}

// Opens a content file and reads its magic and tag.
bool OpenContainer(Platform::SourceFile& file, const std::filesystem::path& path, const Platform::AesKey& storeKey,
                   std::string_view id, std::string& error) {
    if (const auto ec = file.Open(path)) {
        error = "its stored copy cannot be read: " + OpenErrorText(ec);
        return false;
    }
    std::error_code ec;
    std::string head(kMagic.size() + kTagBytes, '\0');
    if (!ReadExact(file, head.data(), head.size(), ec)) {
        error = ec ? "its stored copy cannot be read: " + ec.message() : "its stored copy is damaged";
        return false;
    }
    if (head.compare(0, kMagic.size(), kMagic) != 0 || !SameCheck(head.substr(kMagic.size()), Tag(storeKey, id))) {
        error = "its stored copy is not the quarantine's own";
        return false;
    }
    return true;
}

}  // namespace

std::string HexOf(std::string_view data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const char c : data) {
        // Without the cast a char of 0x80 or more could be negative and index outside the digits.
        // 0xAB becomes "ab".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Upper-case digits are refused, since HexOf writes lower case. On false, `out` may already hold
// some of the bytes.
bool KeyFromHex(std::string_view text, Platform::AesKey& out) {
    if (text.size() != out.size() * 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::string KeyedCheck(const Platform::AesKey& key, std::string_view purpose, std::string_view data) {
    const Platform::Sha256Digest d = Hmac(key, purpose, data);
    return HexOf(Bytes(d.data(), d.size()));
}

bool SameCheck(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length, so the time taken does not show where two
    // checks part.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::error_code ContainerWriter::Begin(const Platform::AesKey& storeKey, std::string_view id) {
    return file_.Write(std::string(kMagic) + Tag(storeKey, id));
}

std::error_code ContainerWriter::Write(std::string_view piece) {
    Platform::AesIv iv{};
    // Nothing has been written yet at this point. StoreContent singles out this error code to
    // report missing random numbers.
    if (Platform::RandomBytes(iv)) return std::make_error_code(std::errc::no_message_available);
    const std::string cipher = Platform::Aes256CbcEncrypt(key_, iv, piece);
    const auto length = static_cast<std::uint32_t>(cipher.size());
    std::string out;
    out.reserve(4 + iv.size() + cipher.size());
    // Lowest byte first: a length of 1048592 (0x100010) is written as 10 00 10 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(length >> shift & 0xFF));
    out.append(Bytes(iv.data(), iv.size()));
    out.append(cipher);
    return file_.Write(out);
}

// Pieces reach the sink before the whole file has been read, and a file cut off between two pieces
// still reads to a normal end. True therefore vouches for the layout alone, and callers must
// compare the digest with the record. On false, digest.sha256 is not set.
bool ReadContainer(const std::filesystem::path& path, const Platform::AesKey& storeKey, std::string_view id,
                   const Platform::AesKey& itemKey, const std::function<bool(std::string_view)>& sink,
                   ContainerDigest& digest, std::string& error) {
    Platform::SourceFile file;
    if (!OpenContainer(file, path, storeKey, id, error)) return false;
    Platform::Sha256 hash;
    digest.size = 0;
    std::string cipher;
    std::error_code ec;
    for (;;) {
        std::array<std::uint8_t, 4> length{};
        // A plain read, because no bytes at all here is the ordinary end of the file. One to three
        // bytes are a length cut in two, which is completed below or reported as damage.
        const auto got = file.Read(length.data(), length.size(), ec);
        if (!got) {
            error = "its stored copy cannot be read: " + ec.message();
            return false;
        }
        const std::size_t n = *got;
        if (n == 0) break;
        std::error_code more;
        if (n < length.size() &&
            !ReadExact(file, reinterpret_cast<char*>(length.data()) + n, length.size() - n, more)) {
            error = "its stored copy is damaged";
            return false;
        }
        const std::uint32_t cipherBytes = static_cast<std::uint32_t>(length[0]) |
                                          static_cast<std::uint32_t>(length[1]) << 8 |
                                          static_cast<std::uint32_t>(length[2]) << 16 |
                                          static_cast<std::uint32_t>(length[3]) << 24;
        Platform::AesIv iv{};
        // The length is checked before the buffer is sized by it, so a damaged one cannot ask for
        // gigabytes.
        if (cipherBytes == 0 || cipherBytes > kMaxCipherBytes ||
            !ReadExact(file, reinterpret_cast<char*>(iv.data()), iv.size(), ec)) {
            error = "its stored copy is damaged";
            return false;
        }
        cipher.resize(cipherBytes);
        if (!ReadExact(file, cipher.data(), cipher.size(), ec)) {
            error = "its stored copy is damaged";
            return false;
        }
        const auto plain = Platform::Aes256CbcDecrypt(itemKey, iv, cipher, ec);
        if (!plain) {
            error = "its stored copy is damaged";
            return false;
        }
        hash.Update(*plain);
        digest.size += plain->size();
        // A stop by the sink leaves `error` as it was; the sink's owner knows the reason. An empty
        // sink is allowed when the digest is all that is wanted.
        if (sink && !sink(*plain)) return false;
    }
    const Platform::Sha256Digest d = hash.Finish();
    digest.sha256 = HexOf(Bytes(d.data(), d.size()));
    return true;
}

// Reads no further than the header, so true says nothing about the state of the pieces.
bool IsStoreContainer(const std::filesystem::path& path, const Platform::AesKey& storeKey, std::string_view id) {
    Platform::SourceFile file;
    std::string error;
    return OpenContainer(file, path, storeKey, id, error);
}

}  // namespace Halvo::Protection
