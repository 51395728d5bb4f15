// The deciphered virus.db parse: any plaintext parses without a crash or an
// allocation larger than the input can justify; what it yields obeys the
// truncation and duplicate rules and serialises back to itself; and for
// small databases the compiled matcher gives the linear walk's answer on
// contents made from the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/signature_file.h"
#include "detection/pattern_matcher.h"

namespace {

using Halvo::Detection::FindFirstLinear;
using Halvo::Common::ParseDatabasePlaintext;
using Halvo::Common::SerializeDatabasePlaintext;
using Halvo::Common::SignatureFile;
using Halvo::Detection::PatternMatcher;
using Halvo::Detection::PortableMatcher;

// Hyperscan compiles take milliseconds; larger lists are only parsed.
constexpr std::size_t kMatcherRecordLimit = 48;

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view plain(reinterpret_cast<const char*>(data), size);
    SignatureFile file;
    const bool parsed = ParseDatabasePlaintext(plain, file);
    Check(parsed == (size >= 8));
    if (!parsed) return 0;

    Check(file.recordsRead <= file.announcedCount);
    Check(file.records.size() <= file.recordsRead);
    std::unordered_set<std::string_view> names;
    for (const auto& r : file.records) Check(names.insert(r.name).second);

    // Our own plaintext of the kept records reads back the same.
    const std::string again = SerializeDatabasePlaintext(file.versionNumber, file.records);
    SignatureFile reread;
    Check(ParseDatabasePlaintext(again, reread));
    Check(reread.versionNumber == file.versionNumber);
    Check(reread.recordsRead == file.records.size() && reread.records.size() == file.records.size());
    for (std::size_t i = 0; i < file.records.size(); ++i) {
        Check(reread.records[i].name == file.records[i].name);
        Check(reread.records[i].pattern == file.records[i].pattern);
        Check(reread.records[i].attributes == file.records[i].attributes);
    }

    if (file.records.size() > kMatcherRecordLimit) return 0;
    std::vector<std::string_view> patterns;
    for (const auto& r : file.records) patterns.push_back(r.pattern);
    const PatternMatcher matcher(patterns);
    const PortableMatcher portable(patterns);
    // Contents: the plaintext itself, each pattern, and the patterns joined
    // in reverse order (so later patterns come first in the content).
    std::vector<std::string> contents = {std::string(plain)};
    std::string reversed;
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) reversed.append(*it);
    contents.push_back(reversed);
    for (std::string_view p : patterns) contents.emplace_back(p);
    for (const std::string& content : contents) {
        const auto expected = FindFirstLinear(patterns, content);
        Check(portable.FindFirst(content) == expected);
        {
            auto scan = portable.Begin();
            for (std::size_t at = 0, step = 1; at < content.size(); at += step, step = step * 2 + 1)
                scan.Feed(std::string_view(content).substr(at, step));
            Check(scan.Finish() == expected);
        }
        // Hyperscan 5.4.0 can fail at scan time on some literal sets
        // (HS_UNKNOWN_ERROR); the database and the scanner then take the
        // linear walk, so a failure is allowed here but a wrong answer is not.
        try {
            Check(matcher.FindFirst(content) == FindFirstLinear(patterns, content));
        } catch (const Halvo::Detection::MatcherFailure&) {
        }
        // Fed in uneven pieces, with the same answer.
        try {
            auto scan = matcher.Begin();
            for (std::size_t at = 0, step = 1; at < content.size(); at += step, step = step * 2 + 1)
                scan.Feed(std::string_view(content).substr(at, step));
            Check(scan.Finish() == FindFirstLinear(patterns, content));
        } catch (const Halvo::Detection::MatcherFailure&) {
        }
    }
    return 0;
}
