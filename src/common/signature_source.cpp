/*
 * Reads a text source line by line into signature records. The outer loop cuts and trims lines,
 * and takeLine splits a line at its colons, checks the layout and name, decodes the pattern and
 * adds the record, or leaves a reason in `error`. The line number is shared between the two, so it
 * must advance before takeLine runs. The single-error form is the collecting form with a limit of
 * one.
 */
#include "common/signature_source.h"

#include <limits>
#include <unordered_map>

#include "platform/text.h"

namespace Halvo::Common {
namespace {

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only picks the wording of an error: characters outside this set are refused as well unless they
// are hex digits.
bool IsWildcardChar(char c) {
    return c == '?' || c == '*' || c == '{' || c == '}' || c == '(' || c == ')' || c == '|' ||
           c == '[' || c == ']' || c == '!' || c == '-';
}

// Shown in messages: printable ASCII as it is, anything else in hex.
std::string Shown(char c) {
    if (c >= 0x21 && c <= 0x7E) return std::string("'") + c + "'";
    static const char* digits = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 0xF];
}

// Looks at the characters before the length, so "4?5" is reported as a wildcard and not as an odd
// count. `out` changes only once the whole text is known to be valid; "4D5a" becomes the bytes
// 0x4D and 0x5A.
bool DecodeHex(std::string_view hex, std::string& out, std::string& why) {
    if (hex.empty()) {
        why = "empty pattern";
        return false;
    }
    for (char c : hex) {
        if (HexValue(c) >= 0) continue;
        why = IsWildcardChar(c) ? "wildcards are not supported (" + Shown(c) + ")"
                                : "not a hex digit: " + Shown(c);
        return false;
    }
    if (hex.size() % 2 != 0) {
        why = "odd number of hex digits (" + std::to_string(hex.size()) + ")";
        return false;
    }
    out.clear();
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1])));
    return true;
}

}  // namespace

bool ParseSignatureSource(std::string_view text, std::vector<SignatureRecord>& records,
                          std::vector<std::string>& errors, std::size_t maxErrors) {
    records.clear();
    errors.clear();
    std::unordered_map<std::string, size_t> firstLine;
    size_t lineNumber = 0;
    std::string error;
    // One line: true when taken (or ignored), else false with `error` set.
    const auto takeLine = [&](std::string_view line) -> bool {
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        };
        if (line.empty() || line.front() == '#') return true;

        std::vector<std::string_view> fields;
        // A trailing colon yields a last empty field, so "Name:" has two fields and fails later
        // for its empty pattern.
        for (size_t at = 0;;) {
            const size_t colon = line.find(':', at);
            fields.push_back(line.substr(at, colon == std::string_view::npos ? colon : colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        std::string_view hex;
        if (fields.size() == 2) {
            hex = fields[1];
        } else if (fields.size() == 4) {
            // Type and offset are compared untrimmed, unlike name and pattern, so " 0" is refused.
            if (fields[1] != "0")
                return fail("target type '" + std::string(fields[1]) +
                            "' is not supported (only 0, any file)");
            if (fields[2] != "*")
                return fail("offset '" + std::string(fields[2]) +
                            "' is not supported (only *, anywhere in the file)");
            hex = fields[3];
        } else {
            return fail("expected Name:HEXPATTERN or Name:0:*:HEXPATTERN");
        }

        const std::string_view name = Trim(fields[0]);
        if (name.empty()) return fail("empty signature name");
        if (name.size() > std::numeric_limits<std::uint16_t>::max())
            return fail("signature name longer than 65535 bytes");
        if (!Platform::TryUtf8ToUtf16(name)) return fail("signature name is not valid UTF-8");
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return fail("signature name holds a control character");

        SignatureRecord record;
        std::string why;
        if (!DecodeHex(Trim(hex), record.pattern, why)) return fail(why);
        record.name.assign(name);
        // Reached only with a good pattern, so a refused line does not claim its name and a later
        // line may use it. On a repeat, emplace keeps the old entry, so the message names the
        // first line.
        const auto [it, fresh] = firstLine.emplace(record.name, lineNumber);
        if (!fresh)
            return fail("duplicate signature name '" + record.name + "' (first on line " +
                        std::to_string(it->second) + ")");
        records.push_back(std::move(record));
        return true;
    };
    // With <= an empty text, or one ending in a newline, gives one more empty line, which is
    // ignored; `pos` then becomes size + 1 and ends the loop.
    for (size_t pos = 0; pos <= text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        ++lineNumber;
        if (takeLine(line)) continue;
        errors.push_back(std::move(error));
        // Checked after the push, so a limit of 0 still collects one error, as 1 does.
        if (errors.size() >= maxErrors) break;
    }
    return errors.empty();
}

bool ParseSignatureSource(std::string_view text, std::vector<SignatureRecord>& records,
                          std::string& error) {
    std::vector<std::string> errors;
    if (ParseSignatureSource(text, records, errors, 1)) return true;
    error = std::move(errors.front());
    return false;
}

}  // namespace Halvo::Common
