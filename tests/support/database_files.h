// Signature databases for tests: records in, an enciphered virus.db out.
#ifndef HALVO_TESTS_SUPPORT_DATABASE_FILES_H_
#define HALVO_TESTS_SUPPORT_DATABASE_FILES_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace Halvo::Testing {

// (name, pattern) pairs in file order.
using Signatures = std::vector<std::pair<std::string, std::string>>;

// The bytes of a virus.db holding `signatures` under `versionNumber`
// (10203 is "1.2.3"), enciphered with the build's key and IV.
std::string DatabaseBytes(std::uint32_t versionNumber, const Signatures& signatures);

// Writes a database to `path` (its folders are created); `atomically`
// renames a finished file over it, else the file is rewritten in place.
void WriteDatabase(const std::filesystem::path& path, std::uint32_t versionNumber,
                   const Signatures& signatures, bool atomically = true);

// `count` signatures "Random.N" with random patterns of 12 to 40 bytes
// (any byte value) drawn from `seed`.
Signatures RandomSignatures(std::size_t count, unsigned seed);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_DATABASE_FILES_H_
