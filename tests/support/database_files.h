// More signature databases for tests, beside support/signature_db.h: written
// anywhere, atomically or in place, and large random signature lists.
#ifndef HALVO_TESTS_SUPPORT_DATABASE_FILES_H_
#define HALVO_TESTS_SUPPORT_DATABASE_FILES_H_

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/signature_db.h"

namespace Halvo::Testing {

// Writes MakeDatabase(signatures, version) to `path` (its folders are
// created); `atomically` renames a finished file over it, else the file is
// rewritten in place, as a plain copy would.
void WriteDatabase(const std::filesystem::path& path, const std::string& version,
                   const Signatures& signatures, bool atomically = true);

// `count` signatures "Random.N" with random patterns of 12 to 40 bytes
// (any byte value) drawn from `seed`.
Signatures RandomSignatures(std::size_t count, unsigned seed);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_DATABASE_FILES_H_
