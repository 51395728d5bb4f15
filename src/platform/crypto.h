// Ciphers, digests and random bytes, from the system's crypto library.
//
// All functions are thread-safe and keep no state between calls; a Sha256
// object belongs to one thread at a time.
#ifndef HALVO_PLATFORM_CRYPTO_H_
#define HALVO_PLATFORM_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

using AesKey = std::array<std::uint8_t, 32>;
using AesIv = std::array<std::uint8_t, 16>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// AES-256-CBC with PKCS#7 padding. nullopt with invalid_argument when the
// input is empty or not a whole number of blocks, with bad_message when the
// padding is wrong (another key, damaged bytes), or with the library's
// failure (io_error where the library gives no reason of its own).
std::optional<std::string> Aes256CbcDecrypt(const AesKey& key, const AesIv& iv,
                                            std::string_view ciphertext, std::error_code& ec);

// AES-256-CBC with PKCS#7 padding; the result is the plaintext's length
// rounded up to the next whole block. Throws std::runtime_error when the
// library fails.
std::string Aes256CbcEncrypt(const AesKey& key, const AesIv& iv, std::string_view plaintext);

// Incremental SHA-256. Finish may be called once; the object is then spent.
// The constructor throws std::runtime_error when the library fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(std::string_view data);
    Sha256Digest Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of `data` in one call.
Sha256Digest Sha256Of(std::string_view data);

// The whole-content digests that file-hash signatures name.
enum class DigestKind { Md5, Sha1, Sha256 };
// Bytes of a digest of `kind`: 16, 20 or 32.
std::size_t DigestLength(DigestKind kind);
// The raw digest of `data`. Throws std::runtime_error when the library fails.
std::string DigestOf(DigestKind kind, std::string_view data);

// An incremental digest of one kind, for content that goes by in pieces.
// Finish may be called once; the object is then spent. The constructor,
// Update and Finish throw std::runtime_error when the library fails.
class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;

    DigestKind Kind() const { return kind_; }
    void Update(std::string_view data);
    // The raw digest (DigestLength(Kind()) bytes).
    std::string Finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    DigestKind kind_;
};

// Fills `out` from the system's cryptographic random source. The source's
// failure (io_error where the library gives no reason of its own) when it
// cannot; `out` must not be used then.
[[nodiscard]] std::error_code RandomBytes(std::span<std::uint8_t> out);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_CRYPTO_H_
