// Digital signatures: ECDSA over the NIST P-256 curve with SHA-256, from the
// system's crypto library. Keys and signatures are in their raw fixed-size
// forms, which every library can read: a public key is the uncompressed
// point (0x04, X, Y), a private key the 32-byte scalar, a signature r then s
// (32 bytes each).
//
// All functions are thread-safe and keep no state between calls.
#ifndef HALVO_PLATFORM_SIGNING_H_
#define HALVO_PLATFORM_SIGNING_H_

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

using EcdsaPublicKey = std::array<std::uint8_t, 65>;
using EcdsaPrivateKey = std::array<std::uint8_t, 32>;
using EcdsaSignature = std::array<std::uint8_t, 64>;

struct EcdsaKeyPair {
    EcdsaPrivateKey privateKey{};
    EcdsaPublicKey publicKey{};
};

// A new key pair from the system's random source. The library's failure
// (io_error where it gives no reason of its own) when it cannot make one.
[[nodiscard]] std::error_code GenerateEcdsaKey(EcdsaKeyPair& out);

// Signs the SHA-256 digest of `message`. invalid_argument when the pair is
// not a valid key of the curve; else the library's failure.
[[nodiscard]] std::error_code SignEcdsa(const EcdsaKeyPair& key, std::string_view message,
                                        EcdsaSignature& out);

// Whether `signature` is `key`'s signature of `message`. False also when the
// key is no point of the curve or the signature's numbers are out of range.
bool VerifyEcdsa(const EcdsaPublicKey& key, std::string_view message, const EcdsaSignature& signature);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_SIGNING_H_
