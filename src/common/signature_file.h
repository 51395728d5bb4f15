// The virus.db file: signature records, enciphered as one AES-256-CBC
// ciphertext (PKCS#7 padding) under the key and IV fixed at build time.
//
// Plaintext, integers unsigned little-endian:
//   u32 version number V (text V/10000 "." V/100%100 "." V%100)
//   u32 record count N
//   N records: u16 name length, name, u32 pattern length, pattern,
//              three u32 attributes
#ifndef HALVO_COMMON_SIGNATURE_FILE_H_
#define HALVO_COMMON_SIGNATURE_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Common {

struct SignatureRecord {
    std::string name;     // threat name reported on a match, byte for byte from the file
    std::string pattern;  // bytes searched for anywhere in a file; empty never matches
    std::array<std::uint32_t, 3> attributes{};  // stored in file order, not interpreted
};

// A parsed plaintext as the loader keeps it.
struct SignatureFile {
    std::uint32_t versionNumber = 0;
    std::uint32_t announcedCount = 0;  // N of the header
    std::uint32_t recordsRead = 0;     // whole records read, duplicates included
    std::vector<SignatureRecord> records;  // file order; later duplicates by name dropped
};

// "1.2.3" for 10203; "0.0.0" for 0.
std::string VersionText(std::uint32_t versionNumber);
// The number of "X.Y.Z" (decimal, Y and Z at most 99, the whole at most
// 2^32-1); nullopt for any other text.
std::optional<std::uint32_t> ParseVersionText(std::string_view text);

// Deciphers a whole file's bytes; nullopt on a wrong key or IV, a length that
// is not a multiple of 16, bad padding, or an empty result.
std::optional<std::string> DecipherDatabase(std::string_view ciphertext);
// Enciphers a plaintext; the result is 1 to 16 bytes longer.
std::string EncipherDatabase(std::string_view plaintext);

// Parses a plaintext. False only when it is shorter than the 8-byte header.
// A record cut short by the end of the plaintext ends the list (the records
// before it stay); bytes after the N-th record are ignored; a record whose
// name was seen before is dropped but counts towards N.
bool ParseDatabasePlaintext(std::string_view plaintext, SignatureFile& out);
// The plaintext of `records` under `versionNumber`. Throws std::length_error
// for a name longer than 65535 bytes, a pattern longer than 2^32-1 bytes or
// more than 2^32-1 records.
std::string SerializeDatabasePlaintext(std::uint32_t versionNumber,
                                       const std::vector<SignatureRecord>& records);

// The largest database file read.
inline constexpr std::size_t kMaxDatabaseFileBytes = std::size_t{1} << 30;

// Reads, deciphers and parses the database file at `path` (an engine path,
// "C:\..." or native). False with `error` naming the file and the reason: it
// cannot be opened or read, is a link (not followed), a FIFO or anything but
// a regular file, holds more than kMaxDatabaseFileBytes, is empty, cannot be
// deciphered, or is shorter than a header. Exceptions (memory exhausted) are
// left to the caller.
bool ReadDatabaseFile(std::u16string_view path, SignatureFile& out, std::string& error);

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_SIGNATURE_FILE_H_
