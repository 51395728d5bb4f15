// The stored form of a quarantined file, and the keyed checks that tell the
// store's own files from anything else.
//
// A content file is the magic "HALVOQ2\n", a 32-byte tag (the store's keyed
// check of the item's id, so that a leftover content file is known to be
// the store's own), then the file's bytes in pieces of at most 1 MiB, each
// enciphered with the item's key (AES-256-CBC) under an IV of its own:
// 4 bytes of cipher length (little-endian), the 16-byte IV, the cipher.
//
// The keyed checks are HMAC-SHA256 with the store's key, kept in the
// folder's marker file; a record or a note carries the check of its own
// text, so that one not written by the store is refused.
#ifndef HALVO_PROTECTION_QUARANTINE_CONTAINER_H_
#define HALVO_PROTECTION_QUARANTINE_CONTAINER_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.h"
#include "platform/file_move.h"

namespace Halvo::Protection {

// The original is read, hashed and enciphered in pieces of this size.
inline constexpr std::size_t kContainerPieceBytes = 1024 * 1024;

// Lower-case hex of `data`.
std::string HexOf(std::string_view data);
// The 32 bytes written as `hex`; false when it is not 64 hex digits.
bool KeyFromHex(std::string_view hex, Platform::AesKey& key);

// HMAC-SHA256 of `purpose` and `data` under `key`, as 64 hex digits. The
// purpose keeps a check made for one kind of file from passing for another.
std::string KeyedCheck(const Platform::AesKey& key, std::string_view purpose, std::string_view data);
// Compares two checks without stopping at the first difference.
bool SameCheck(std::string_view a, std::string_view b);

// Writes a content file into `file`, piece by piece.
class ContainerWriter {
public:
    ContainerWriter(Platform::NewFile& file, const Platform::AesKey& itemKey) : file_(file), key_(itemKey) {}
    // The magic and the tag of item `id` under the store's key.
    std::error_code Begin(const Platform::AesKey& storeKey, std::string_view id);
    // One piece of at most kContainerPieceBytes; no_message_available when
    // no random IV can be had.
    std::error_code Write(std::string_view piece);

private:
    Platform::NewFile& file_;
    const Platform::AesKey& key_;
};

// What reading a content file found: the SHA-256 (hex) and size of what was
// deciphered.
struct ContainerDigest {
    std::string sha256;
    std::uint64_t size = 0;
};

// Deciphers the content file at `path`, handing each piece to `sink` (which
// stops the read by returning false). The tag must be that of `id` under
// `storeKey`. False with `error` (a phrase) when it cannot be read, is not
// the store's or is damaged.
bool ReadContainer(const std::filesystem::path& path, const Platform::AesKey& storeKey, std::string_view id,
                   const Platform::AesKey& itemKey, const std::function<bool(std::string_view)>& sink,
                   ContainerDigest& digest, std::string& error);

// Whether the file at `path` starts as a content file of item `id` of the
// store with `storeKey` (its magic and tag); a link or anything but a
// regular file is not.
bool IsStoreContainer(const std::filesystem::path& path, const Platform::AesKey& storeKey, std::string_view id);

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_QUARANTINE_CONTAINER_H_
