// Crypto on OpenSSL's libcrypto (EVP interface).
#include "platform/crypto.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Halvo::Platform {
namespace {

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// EVP takes lengths as int; longer inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

// std::string holds char while libcrypto takes unsigned char; these casts bridge the two.
auto* Bytes(char* p) { return reinterpret_cast<unsigned char*>(p); }
auto* Bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

// The digest algorithms, fetched once: OpenSSL 3 looks an algorithm passed
// as EVP_md5() and the like up again at every initialisation, under a lock
// that scans on many threads contend for.
const EVP_MD* Algorithm(DigestKind kind) {
    // Function-local statics are initialised once even when threads race here. The fetched objects
    // are kept for the life of the process, so callers never free the result.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    switch (kind) {
        // A fetch gives null when no loaded provider offers the algorithm; the built-in descriptor
        // then leaves the lookup, and any error, to EVP_DigestInit_ex.
        case DigestKind::Md5: return md5 != nullptr ? md5 : EVP_md5();
        case DigestKind::Sha1: return sha1 != nullptr ? sha1 : EVP_sha1();
        case DigestKind::Sha256: break;
    }
    return sha256 != nullptr ? sha256 : EVP_sha256();
}

// libcrypto reports no reason a system error code could carry.
std::error_code LibraryFailure() { return std::make_error_code(std::errc::io_error); }

// Runs the whole of `in` through an initialised cipher context; nullopt when
// a step fails: bad_message when deciphering ends on a wrong padding (the
// only step that fails on the data once it is whole blocks), else the
// library's failure.
std::optional<std::string> RunCipher(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in,
                                     std::error_code& ec) {
    // Room for one block more than the input, as EVP asks.
    std::string out(in.size() + EVP_MAX_BLOCK_LENGTH, '\0');
    // Bytes written so far, and so the offset at which the next step writes.
    size_t produced = 0;
    // An input of 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB; the context carries its state from
    // one to the next. Empty input skips the loop and leaves everything to the final step.
    for (size_t at = 0; at < in.size(); at += kMaxPiece) {
        const int piece = static_cast<int>(std::min(kMaxPiece, in.size() - at));
        int n = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, Bytes(out.data() + produced), &n, Bytes(in.data() + at), piece)
                               : EVP_DecryptUpdate(ctx, Bytes(out.data() + produced), &n, Bytes(in.data() + at), piece);
        if (ok != 1) {
            ec = LibraryFailure();
            return std::nullopt;
        }
        // n can differ from piece: deciphering 32 bytes yields only 16 here, because the last
        // block is held back until its padding can be checked.
        produced += static_cast<size_t>(n);
    }
    int last = 0;
    const int ok = encrypt ? EVP_EncryptFinal_ex(ctx, Bytes(out.data() + produced), &last)
                           : EVP_DecryptFinal_ex(ctx, Bytes(out.data() + produced), &last);
    if (ok != 1) {
        ec = encrypt ? LibraryFailure() : std::make_error_code(std::errc::bad_message);
        return std::nullopt;
    }
    // Cuts off the spare room. Enciphering 20 bytes gives 16 from the loop and 16 from the final
    // step, so 32 remain; deciphering those gives 16 and 4, so 20 remain.
    out.resize(produced + static_cast<size_t>(last));
    ec.clear();
    return out;
}

}  // namespace

std::optional<std::string> Aes256CbcDecrypt(const AesKey& key, const AesIv& iv,
                                            std::string_view ciphertext, std::error_code& ec) {
    constexpr size_t kBlock = 16;
    // Padding adds 1 to 16 bytes, so enciphered data is never empty and is whole blocks: lengths
    // 0, 15 and 17 are refused, 16 and 32 pass. RunCipher relies on this when it reports a failed
    // final step as bad_message.
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
        ec = LibraryFailure();
        return std::nullopt;
    }
    return RunCipher(ctx.get(), false, ciphertext, ec);
}

// The result is 1 to 16 bytes longer than the plaintext; empty plaintext gives one full block of
// padding. Failures throw here, whereas Aes256CbcDecrypt reports them through ec.
std::string Aes256CbcEncrypt(const AesKey& key, const AesIv& iv, std::string_view plaintext) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("cannot set up the cipher");
    std::error_code ec;
    auto out = RunCipher(ctx.get(), true, plaintext, ec);
    if (!out) throw std::runtime_error("cannot encipher");
    // The move takes the string out of the optional; returning *out alone would copy it.
    return std::move(*out);
}

struct Sha256::Impl {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), Algorithm(DigestKind::Sha256), nullptr) != 1)
        throw std::runtime_error("cannot set up SHA-256");
}

Sha256::~Sha256() = default;

// Calls add up: the digest covers the data of successive calls as if joined. The length is passed
// whole, as EVP_DigestUpdate takes a size_t.
void Sha256::Update(std::string_view data) {
    if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1)
        throw std::runtime_error("SHA-256 failed");
}

// Ends the computation. The context is not initialised again, so Finish may be called once and no
// Update may follow it.
Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), &n) != 1 || n != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

struct Digest::Impl {
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx{EVP_MD_CTX_new()};
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()), kind_(kind) {
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), Algorithm(kind), nullptr) != 1)
        throw std::runtime_error("cannot set up a digest");
}

Digest::~Digest() = default;
// Moving hands over the context and leaves the source without one, so a moved-from Digest must be
// assigned to before Update or Finish is used again.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

// Splitting does not change the result, since the context runs on across pieces. Empty data makes
// no call at all.
void Digest::Update(std::string_view data) {
    for (size_t at = 0; at < data.size(); at += kMaxPiece)
        if (EVP_DigestUpdate(impl_->ctx.get(), data.data() + at, std::min(kMaxPiece, data.size() - at)) != 1)
            throw std::runtime_error("digest failed");
}

std::string Digest::Finish() {
    // The length must match the algorithm chosen in the constructor, as the final step writes its
    // full output before n is compared. The result is raw bytes, not hex.
    std::string out(DigestLength(kind_), '\0');
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), Bytes(out.data()), &n) != 1 || n != out.size())
        throw std::runtime_error("digest failed");
    return out;
}

std::string DigestOf(DigestKind kind, std::string_view data) {
    Digest digest(kind);
    digest.Update(data);
    return digest.Finish();
}

// On failure the pieces before the failing one are already filled, so the caller must not use the
// buffer unless the returned code is clear. An empty span succeeds without a call.
std::error_code RandomBytes(std::span<std::uint8_t> out) {
    for (size_t at = 0; at < out.size(); at += kMaxPiece) {
        const int piece = static_cast<int>(std::min(kMaxPiece, out.size() - at));
        if (RAND_bytes(out.data() + at, piece) != 1) return LibraryFailure();
    }
    return {};
}

}  // namespace Halvo::Platform
