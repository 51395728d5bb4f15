// ECDSA P-256 on the system's CNG (BCrypt) primitives, which sign and verify
// in the raw r-then-s form the interface uses.
#include "platform/signing.h"

#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/win32/windows_api.h"

#include <bcrypt.h>

namespace Halvo::Platform {
namespace {

constexpr ULONG kCoordinate = 32;

bool Ok(NTSTATUS status) { return status >= 0; }

std::error_code LibraryFailure() { return std::make_error_code(std::errc::io_error); }

// The provider, opened once; it may be used by any number of threads, the
// keys made from it by one at a time.
BCRYPT_ALG_HANDLE Provider() {
    static const BCRYPT_ALG_HANDLE handle = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!Ok(::BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) h = nullptr;
        return h;
    }();
    return handle;
}

class Key {
public:
    Key() = default;
    ~Key() {
        if (handle_ != nullptr) ::BCryptDestroyKey(handle_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    BCRYPT_KEY_HANDLE* Out() { return &handle_; }
    BCRYPT_KEY_HANDLE Get() const { return handle_; }

private:
    BCRYPT_KEY_HANDLE handle_ = nullptr;
};

// The key blob BCrypt imports: its header, X, Y and, for a private key, d.
std::vector<UCHAR> Blob(const EcdsaPublicKey& publicKey, const EcdsaPrivateKey* privateKey) {
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate + (privateKey ? kCoordinate : 0));
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic = privateKey ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header.cbKey = kCoordinate;
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, publicKey.data() + 1, 2 * kCoordinate);
    if (privateKey) std::memcpy(blob.data() + sizeof header + 2 * kCoordinate, privateKey->data(), kCoordinate);
    return blob;
}

bool Import(Key& key, const EcdsaPublicKey& publicKey, const EcdsaPrivateKey* privateKey) {
    if (Provider() == nullptr || publicKey[0] != 0x04) return false;
    std::vector<UCHAR> blob = Blob(publicKey, privateKey);
    return Ok(::BCryptImportKeyPair(Provider(), nullptr,
                                    privateKey ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, key.Out(),
                                    blob.data(), static_cast<ULONG>(blob.size()), 0));
}

}  // namespace

std::error_code GenerateEcdsaKey(EcdsaKeyPair& out) {
    if (Provider() == nullptr) return LibraryFailure();
    Key key;
    if (!Ok(::BCryptGenerateKeyPair(Provider(), key.Out(), 256, 0)) || !Ok(::BCryptFinalizeKeyPair(key.Get(), 0)))
        return LibraryFailure();
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate);
    ULONG length = 0;
    if (!Ok(::BCryptExportKey(key.Get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                              static_cast<ULONG>(blob.size()), &length, 0)) ||
        length != blob.size())
        return LibraryFailure();
    out.publicKey[0] = 0x04;
    std::memcpy(out.publicKey.data() + 1, blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), 2 * kCoordinate);
    std::memcpy(out.privateKey.data(), blob.data() + sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordinate, kCoordinate);
    ::SecureZeroMemory(blob.data(), blob.size());
    return {};
}

std::error_code SignEcdsa(const EcdsaKeyPair& key, std::string_view message, EcdsaSignature& out) {
    Key handle;
    if (!Import(handle, key.publicKey, &key.privateKey)) return std::make_error_code(std::errc::invalid_argument);
    Sha256Digest digest = Sha256Of(message);
    ULONG length = 0;
    if (!Ok(::BCryptSignHash(handle.Get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()), out.data(),
                             static_cast<ULONG>(out.size()), &length, 0)) ||
        length != out.size())
        return LibraryFailure();
    return {};
}

bool VerifyEcdsa(const EcdsaPublicKey& key, std::string_view message, const EcdsaSignature& signature) {
    Key handle;
    if (!Import(handle, key, nullptr)) return false;
    Sha256Digest digest = Sha256Of(message);
    return Ok(::BCryptVerifySignature(handle.Get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                      const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()),
                                      0));
}

}  // namespace Halvo::Platform
