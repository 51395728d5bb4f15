/*
 * Holds the hash, cipher and random functions against known results, round trips and input they
 * must refuse. Hex turns raw bytes into text that can be compared and read in a failure, and
 * Counting supplies fixed keys and IVs so the results repeat.
 */
#include "platform/crypto.h"

#include <string>

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

// The high four bits come first, so the byte 0xb3 becomes "b3".
std::string Hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string Hex(std::string_view bytes) {
    return Hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

template <size_t N>
std::array<std::uint8_t, N> Counting() {
    std::array<std::uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(i);
    return out;
}

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(Hex(Sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Hex(Sha256Of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 sha;
    const std::string million(1'000'000, 'a');
    // 4099 is not a multiple of SHA-256's 64-byte block, so pieces end in the middle of blocks.
    // substr shortens the last piece to the 3943 bytes that are left.
    for (size_t at = 0; at < million.size(); at += 4099) sha.Update(std::string_view(million).substr(at, 4099));
    EXPECT_EQ(Hex(sha.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(AesTest, EncipherMatchesKnownBytesAndRoundTrips) {
    const AesKey key = Counting<32>();
    const AesIv iv = Counting<16>();
    // Computed once with `openssl enc -aes-256-cbc` on the same key and IV.
    const std::string cipher = Aes256CbcEncrypt(key, iv, "Halvo");
    EXPECT_EQ(Hex(cipher), "b33733a1fbb5f6dee289c7736adfde09");
    for (size_t size : {0, 1, 15, 16, 17, 4096}) {
        const std::string plain(size, 'x');
        const std::string c = Aes256CbcEncrypt(key, iv, plain);
        // Padding adds at least one byte, so a full block grows by another: 15 bytes give 16, but
        // 16 give 32.
        EXPECT_EQ(c.size(), (size / 16 + 1) * 16);
        std::error_code ec;
        EXPECT_EQ(Aes256CbcDecrypt(key, iv, c, ec), plain) << size;
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST(AesTest, DamagedOrForeignCiphertextIsRefused) {
    const AesKey key = Counting<32>();
    const AesIv iv = Counting<16>();
    std::string c = Aes256CbcEncrypt(key, iv, "sixteen byte msg and more");
    std::error_code ec;
    // The 25-byte text enciphers to 32 bytes, and cutting one leaves 31.
    EXPECT_FALSE(Aes256CbcDecrypt(key, iv, c.substr(0, c.size() - 1), ec));  // not whole blocks
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_FALSE(Aes256CbcDecrypt(key, iv, "", ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    AesKey other = key;
    other[0] ^= 1;
    // A wrong key gives a valid padding by chance about once in 256; these
    // bytes were checked not to.
    EXPECT_FALSE(Aes256CbcDecrypt(other, iv, c, ec));
    EXPECT_EQ(ec, std::errc::bad_message);
}

TEST(RandomTest, FillsAndDiffers) {
    // Both arrays start as zeros, so a call that reported success without filling them would leave
    // them equal.
    std::array<std::uint8_t, 32> a{}, b{};
    ASSERT_FALSE(RandomBytes(a));
    ASSERT_FALSE(RandomBytes(b));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace Halvo::Platform
