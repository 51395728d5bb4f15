// virus.db loaded end to end, from a file on disk: read, decipher, parse and
// build the matcher. The first input byte chooses what the rest is: even, a
// ciphertext taken as it is (almost always refused); odd, a plaintext that is
// enciphered first, so that the loader's later steps are reached too. A load
// succeeds exactly when the bytes decipher to at least a header followed by
// all the records it announces, and the loaded database then answers as the
// linear walk over its records.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/signature_file.h"
#include "detection/pattern_matcher.h"
#include "detection/virus_database.h"

namespace {

using namespace Halvo::Common;
using namespace Halvo::Detection;

constexpr std::size_t kMatcherRecordLimit = 48;

void Check(bool condition) {
    if (!condition) std::abort();
}

const std::filesystem::path& ScratchFile() {
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("halvo-fuzz-db-" + std::to_string(getpid()) + ".db");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string bytes = (data[0] & 1) ? EncipherDatabase(rest) : std::string(rest);
    {
        std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // What the loader must make of these bytes.
    const auto plain = bytes.empty() ? std::nullopt : DecipherDatabase(bytes);
    SignatureFile expected;
    // A record list that ends before its announced count is never loaded.
    const bool loads = plain && ParseDatabasePlaintext(*plain, expected) &&
                       expected.recordsRead == expected.announcedCount;

    VirusDatabase database;
    std::string reason;
    Check(database.Load(ScratchFile().u16string(), &reason) == loads);
    if (!loads) {
        Check(!reason.empty());
        Check(database.GetVersion() == "0.0.0" && database.RecordCount() == 0);
        return 0;
    }
    Check(database.GetVersion() == VersionText(expected.versionNumber));
    Check(database.RecordCount() == expected.records.size());
    if (expected.records.size() > kMatcherRecordLimit) return 0;

    std::vector<std::string_view> patterns;
    for (const auto& r : expected.records) patterns.push_back(r.pattern);
    std::vector<std::string> contents = {*plain};
    for (std::string_view p : patterns) contents.emplace_back(p);
    for (const std::string& content : contents) {
        std::string name = "untouched";
        const auto index = FindFirstLinear(patterns, content);
        Check(database.FindPattern(content, name) == index.has_value());
        Check(name == (index ? expected.records[*index].name : "untouched"));
    }
    return 0;
}
