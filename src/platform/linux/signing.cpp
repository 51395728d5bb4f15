// ECDSA P-256 on OpenSSL's libcrypto (EVP, with keys built from raw
// parameters).
#include "platform/signing.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace Halvo::Platform {
namespace {

// Turns a C free function into a stateless deleter, so a handle costs one pointer and early
// returns release what was made so far.
template <typename T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>>;

constexpr const char* kCurve = "prime256v1";

std::error_code LibraryFailure() { return std::make_error_code(std::errc::io_error); }

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A key of the curve from its raw public point and, when given, its private
// scalar; null when they are no valid key.
Pkey MakeKey(const EcdsaPublicKey& publicKey, const EcdsaPrivateKey* privateKey) {
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    // push_BN keeps only the pointer, so the number has to live until OSSL_PARAM_BLD_to_param has
    // copied it; declared out here, it outlives the if block.
    Bignum scalar;
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(),
                                         publicKey.size()) != 1)
        return nullptr;
    if (privateKey != nullptr) {
        scalar.reset(BN_bin2bn(privateKey->data(), static_cast<int>(privateKey->size()), nullptr));
        if (!scalar || OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1)
            return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &made, privateKey != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    Pkey key(made);
    // fromdata takes any bytes; the check proves the point is on the curve
    // (and, for a pair, that the scalar belongs to it).
    PkeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check) return nullptr;
    const int valid = privateKey != nullptr ? EVP_PKEY_pairwise_check(check.get())
                                            : EVP_PKEY_public_check(check.get());
    // The checks return 1 on success and 0 or a negative value otherwise, so only an exact 1 hands
    // the key out.
    return valid == 1 ? std::move(key) : nullptr;
}

}  // namespace

std::error_code GenerateEcdsaKey(EcdsaKeyPair& out) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return LibraryFailure();
    size_t length = 0;
    // The point must fill the array exactly and start with 0x04, the mark of the uncompressed
    // form: X and Y follow at 32 bytes each, 65 bytes in all. MakeKey takes the array back in this
    // form.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, out.publicKey.data(),
                                        out.publicKey.size(), &length) != 1 ||
        length != out.publicKey.size() || out.publicKey[0] != 0x04)
        return LibraryFailure();
    BIGNUM* scalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) return LibraryFailure();
    Bignum owned(scalar);
    // Pads with leading zeros to the full width, so a scalar that needs only 31 bytes still fills
    // the fixed field; one too large gives -1 and fails.
    if (BN_bn2binpad(owned.get(), out.privateKey.data(), static_cast<int>(out.privateKey.size())) !=
        static_cast<int>(out.privateKey.size()))
        return LibraryFailure();
    return {};
}

std::error_code SignEcdsa(const EcdsaKeyPair& key, std::string_view message, EcdsaSignature& out) {
    Pkey pkey = MakeKey(key.publicKey, &key.privateKey);
    if (!pkey) return std::make_error_code(std::errc::invalid_argument);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
        return LibraryFailure();
    size_t length = 0;
    // Without an output buffer this call only reports the largest possible DER size. The second
    // call lowers length to the bytes really written, which is why the parse below uses length and
    // not der.size().
    if (EVP_DigestSign(context.get(), nullptr, &length, Bytes(message), message.size()) != 1)
        return LibraryFailure();
    std::basic_string<unsigned char> der(length, 0);
    if (EVP_DigestSign(context.get(), der.data(), &length, Bytes(message), message.size()) != 1)
        return LibraryFailure();
    // d2i advances the pointer it is given, so it gets a separate one.
    const unsigned char* at = der.data();
    Signature parsed(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(length)));
    if (!parsed) return LibraryFailure();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    // r fills bytes 0 to 31 and s bytes 32 to 63, big-endian. DER drops leading zeros, so without
    // the padding a 31-byte r would leave its field short.
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32)
        return LibraryFailure();
    return {};
}

// Takes the path of SignEcdsa backwards: the fixed r and s become DER, which EVP verifies against
// the SHA-256 of the message. An unusable key also gives false, so callers cannot tell it from a
// wrong signature.
bool VerifyEcdsa(const EcdsaPublicKey& key, std::string_view message, const EcdsaSignature& signature) {
    Pkey pkey = MakeKey(key, nullptr);
    if (!pkey) return false;
    Signature sig(ECDSA_SIG_new());
    Bignum r(BN_bin2bn(signature.data(), 32, nullptr));
    Bignum s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    // set0 takes both numbers only when it succeeds. On failure r and s still own and free them;
    // after success they must let go, or both would be freed twice.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return false;
    r.release();  // owned by sig now
    s.release();
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0) return false;
    struct OpensslFree {
        void operator()(unsigned char* p) const { OPENSSL_free(p); }
    };
    std::unique_ptr<unsigned char, OpensslFree> owned(der);
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
        return false;
    // 1 is a match, 0 a mismatch and a negative value an error, so the comparison with 1 keeps
    // errors from counting as a match.
    return EVP_DigestVerify(context.get(), der, static_cast<size_t>(length), Bytes(message), message.size()) == 1;
}

}  // namespace Halvo::Platform
