// virus.db plaintexts: any bytes parse without crash or oversized allocation;
// what was read serialises back to the same records; and the compiled matcher
// gives the linear walk's answer on the input itself and on its halves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "detection/literal_matcher.h"
#include "detection/signature_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Detection;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    DecipherDatabase(bytes);  // must only fail, never crash

    SignatureFile file;
    if (!ParseDatabasePlaintext(bytes, file)) return 0;
    if (file.records.size() > file.recordsRead || file.recordsRead > file.announcedCount) std::abort();

    SignatureFile again;
    if (!ParseDatabasePlaintext(SerializeDatabasePlaintext(file.versionNumber, file.records), again) ||
        again.records.size() != file.records.size())
        std::abort();
    for (std::size_t i = 0; i < file.records.size(); ++i)
        if (again.records[i].name != file.records[i].name || again.records[i].pattern != file.records[i].pattern)
            std::abort();

    if (file.records.size() > 256) return 0;  // keep each run quick
    std::vector<std::string_view> patterns;
    for (const auto& r : file.records) patterns.push_back(r.pattern);
    const LiteralMatcher matcher(patterns);
    for (const std::string_view content : {bytes, bytes.substr(size / 2), bytes.substr(0, size / 3)}) {
        const auto expected = FindFirstLinear(patterns, content);
        if (matcher.FindFirst(content) != expected) std::abort();
        auto scan = matcher.Begin();
        for (std::size_t at = 0; at < content.size(); at += 7) scan.Feed(content.substr(at, 7));
        if (scan.Finish() != expected) std::abort();
    }
    return 0;
}
