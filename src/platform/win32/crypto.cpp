// Crypto on the system's CNG (BCrypt) primitives.
#include "platform/crypto.h"

#include <algorithm>
#include <stdexcept>

#include "platform/win32/windows_api.h"

#include <bcrypt.h>
#include <winternl.h>

namespace Halvo::Platform {
namespace {

// Encrypts and decrypts AES-CBC text with its padding, hashes with SHA-256 and fills buffers with
// random bytes, all through BCrypt. The cipher and hash providers are opened on first use and
// shared for the life of the process, while key and hash objects are made per call or per Sha256
// object. Both cipher directions go through MakeKey and then RunBlocks, which works on whole
// blocks, so padding is added before it and checked after it. Decryption and random bytes report
// failure by error code; encryption and hashing throw.
constexpr size_t kBlock = 16;
// BCrypt takes lengths as ULONG; longer inputs go through in pieces.
constexpr size_t kMaxPiece = size_t{1} << 30;

bool Ok(NTSTATUS status) { return status >= 0; }

// The reason of a failed BCrypt call.
std::error_code StatusError(NTSTATUS status) { return Win32::ErrorCode(::RtlNtStatusToDosError(status)); }

// A provider that could not be opened leaves no status behind.
std::error_code LibraryFailure() { return std::make_error_code(std::errc::io_error); }

// The algorithm providers, opened once: a provider handle may be used by
// any number of threads, the key and hash objects made from it may not.
class Provider {
public:
    explicit Provider(LPCWSTR algorithm) {
        if (!Ok(::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0))) handle_ = nullptr;
    }
    ~Provider() {
        if (handle_ != nullptr) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    // A copy would close the same handle a second time.
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return handle_; }

protected:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// The chaining mode is set on the provider, so keys generated from it afterwards start out in CBC
// mode.
class AesCbcProvider : public Provider {
public:
    AesCbcProvider() : Provider(BCRYPT_AES_ALGORITHM) {
        if (handle_ == nullptr) return;
        auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC));
        if (!Ok(::BCryptSetProperty(handle_, BCRYPT_CHAINING_MODE, mode,
                                    sizeof(BCRYPT_CHAIN_MODE_CBC), 0))) {
            ::BCryptCloseAlgorithmProvider(handle_, 0);
            // The base destructor still runs after this, so the closed handle is cleared to keep
            // it from being closed twice; callers then see null, as after a failed open.
            handle_ = nullptr;
        }
    }
};

BCRYPT_ALG_HANDLE AesCbc() {
    // Initialised once even when several threads arrive together. A failed open is kept as well,
    // so later calls return null again.
    static const AesCbcProvider provider;
    return provider.Get();
}

BCRYPT_ALG_HANDLE Sha256Algorithm() {
    static const Provider provider(BCRYPT_SHA256_ALGORITHM);
    return provider.Get();
}

struct KeyDestroy {
    void operator()(void* key) const { ::BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(key)); }
};
using Key = std::unique_ptr<void, KeyDestroy>;

// Returns null with `ec` set on failure. The key object is new for each call, so concurrent calls
// do not share one.
Key MakeKey(const AesKey& key, std::error_code& ec) {
    BCRYPT_ALG_HANDLE alg = AesCbc();
    if (alg == nullptr) {
        ec = LibraryFailure();
        return nullptr;
    }
    BCRYPT_KEY_HANDLE handle = nullptr;
    // No buffer is passed for the key object, so BCrypt allocates it and BCryptDestroyKey frees
    // it. The const_cast only satisfies the signature; the secret is an input.
    const NTSTATUS status = ::BCryptGenerateSymmetricKey(alg, &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                                         static_cast<ULONG>(key.size()), 0);
    if (!Ok(status)) {
        ec = StatusError(status);
        return nullptr;
    }
    ec.clear();
    return Key(handle);
}

auto* Bytes(const char* p) { return reinterpret_cast<PUCHAR>(const_cast<char*>(p)); }
auto* Bytes(char* p) { return reinterpret_cast<PUCHAR>(p); }

// Runs whole blocks through the key; `iv` carries the chain from piece to
// piece, as BCrypt updates it in place. Padding is done by the caller.
std::error_code RunBlocks(BCRYPT_KEY_HANDLE key, bool encrypt, AesIv& iv, std::string_view in, char* out) {
    for (size_t at = 0; at < in.size();) {
        // kMaxPiece is a multiple of 16, so a cut falls on a block boundary: 2.5 GiB runs as 1, 1
        // and 0.5 GiB. `in` must itself be whole blocks, since no padding flag is passed.
        const size_t piece = std::min(kMaxPiece, in.size() - at);
        ULONG done = 0;
        const auto input = Bytes(in.data() + at);
        const NTSTATUS status =
            encrypt ? ::BCryptEncrypt(key, input, static_cast<ULONG>(piece), nullptr, iv.data(),
                                      static_cast<ULONG>(iv.size()), Bytes(out + at),
                                      static_cast<ULONG>(piece), &done, 0)
                    : ::BCryptDecrypt(key, input, static_cast<ULONG>(piece), nullptr, iv.data(),
                                      static_cast<ULONG>(iv.size()), Bytes(out + at),
                                      static_cast<ULONG>(piece), &done, 0);
        if (!Ok(status)) return StatusError(status);
        if (done != piece) return LibraryFailure();
        at += piece;
    }
    return {};
}

}  // namespace

// The padding is added and checked here rather than with
// BCRYPT_BLOCK_PADDING: every pad byte is checked, on every version of the
// library, and a wrong key or damaged bytes are told apart from a library
// failure in the same way as on other systems.
std::optional<std::string> Aes256CbcDecrypt(const AesKey& key, const AesIv& iv,
                                            std::string_view ciphertext, std::error_code& ec) {
    if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const Key handle = MakeKey(key, ec);
    if (!handle) return std::nullopt;
    std::string out(ciphertext.size(), '\0');
    AesIv chain = iv;
    if ((ec = RunBlocks(static_cast<BCRYPT_KEY_HANDLE>(handle.get()), false, chain, ciphertext, out.data())))
        return std::nullopt;
    const auto pad = static_cast<unsigned char>(out.back());
    unsigned char bad = 0;
    if (pad == 0 || pad > kBlock) {
        bad = 1;
    } else {
        for (size_t i = out.size() - pad; i < out.size(); ++i)
            bad |= static_cast<unsigned char>(static_cast<unsigned char>(out[i]) ^ pad);
    }
    if (bad != 0) {
        ec = std::make_error_code(std::errc::bad_message);
        return std::nullopt;
    }
    // Cut through erase, not resize: GCC 12 at -O3 takes the moved-out
    // string of `return out` after a resize for an overlapping copy of
    // 2^63 bytes (a false -Wrestrict).
    out.erase(out.size() - pad);
    ec.clear();
    return out;
}

std::string Aes256CbcEncrypt(const AesKey& key, const AesIv& iv, std::string_view plaintext) {
    std::error_code ec;
    const Key handle = MakeKey(key, ec);
    if (!handle) throw std::runtime_error("cannot set up the cipher");
    // Between 1 and 16, never 0: 5 bytes of text get 11 pad bytes, and 16 bytes get a full block
    // of 16. Empty text thus still yields one block, which Aes256CbcDecrypt requires.
    const size_t pad = kBlock - plaintext.size() % kBlock;
    std::string in;
    in.reserve(plaintext.size() + pad);
    in.append(plaintext);
    in.append(pad, static_cast<char>(pad));
    std::string out(in.size(), '\0');
    AesIv chain = iv;
    if (RunBlocks(static_cast<BCRYPT_KEY_HANDLE>(handle.get()), true, chain, in, out.data()))
        throw std::runtime_error("cannot encipher");
    return out;
}

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    BCRYPT_ALG_HANDLE alg = Sha256Algorithm();
    if (alg == nullptr || !Ok(::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
        // Throwing here still destroys `impl_`; the null handle makes its destructor skip
        // BCryptDestroyHash.
        impl_->hash = nullptr;
        throw std::runtime_error("cannot set up SHA-256");
    }
}

Sha256::~Sha256() = default;

// May be called repeatedly before Finish; the digest depends on the joined bytes, not on how they
// were split. Empty data changes nothing.
void Sha256::Update(std::string_view data) {
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min(kMaxPiece, data.size() - at);
        if (!Ok(::BCryptHashData(impl_->hash, Bytes(data.data() + at), static_cast<ULONG>(piece), 0)))
            throw std::runtime_error("SHA-256 failed");
        at += piece;
    }
}

// Ends the hash: the object was created without the reusable flag, so it takes no more data and
// another message needs a new Sha256.
Sha256Digest Sha256::Finish() {
    Sha256Digest digest{};
    if (!Ok(::BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

struct Digest::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
    }
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()), kind_(kind) {
    static const Provider md5(BCRYPT_MD5_ALGORITHM);
    static const Provider sha1(BCRYPT_SHA1_ALGORITHM);
    BCRYPT_ALG_HANDLE alg = kind == DigestKind::Md5 ? md5.Get() : kind == DigestKind::Sha1 ? sha1.Get() : Sha256Algorithm();
    if (alg == nullptr || !Ok(::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
        impl_->hash = nullptr;
        throw std::runtime_error("cannot set up a digest");
    }
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Update(std::string_view data) {
    for (size_t at = 0; at < data.size();) {
        const size_t piece = std::min(kMaxPiece, data.size() - at);
        if (!Ok(::BCryptHashData(impl_->hash, Bytes(data.data() + at), static_cast<ULONG>(piece), 0)))
            throw std::runtime_error("digest failed");
        at += piece;
    }
}

std::string Digest::Finish() {
    std::string out(DigestLength(kind_), '\0');
    if (!Ok(::BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0)))
        throw std::runtime_error("digest failed");
    return out;
}

std::string DigestOf(DigestKind kind, std::string_view data) {
    Digest digest(kind);
    digest.Update(data);
    return digest.Finish();
}

// An empty span succeeds without a call. On an error the pieces before it are already filled, so
// the buffer counts only when the result is clear.
std::error_code RandomBytes(std::span<std::uint8_t> out) {
    for (size_t at = 0; at < out.size();) {
        const size_t piece = std::min(kMaxPiece, out.size() - at);
        // The system-preferred generator flag requires a null algorithm handle, so no provider is
        // opened here.
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + at, static_cast<ULONG>(piece),
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!Ok(status)) return StatusError(status);
        at += piece;
    }
    return {};
}

}  // namespace Halvo::Platform
