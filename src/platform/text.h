// Conversions between the engine's wide text (UTF-16) and 8-bit text.
#ifndef HALVO_PLATFORM_TEXT_H_
#define HALVO_PLATFORM_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace Halvo::Platform {

// Strict UTF-8 to UTF-16. Returns nullopt for invalid UTF-8 (overlong forms,
// surrogates, truncated sequences, values above U+10FFFF).
std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8);

// As TryUtf8ToUtf16, but throws std::range_error("invalid UTF-8") on bad input.
std::u16string Utf8ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. Surrogate pairs become one four-byte sequence; a lone
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Encodes each 16-bit unit on its own as UTF-8 (a surrogate pair becomes two
// three-byte sequences). This is the form in which paths enter log lines.
std::string Utf16UnitsToUtf8(std::u16string_view utf16);

// Replaces every invalid byte sequence of `bytes` by U+FFFD; valid UTF-8 is
// returned unchanged.
std::string SanitizeUtf8(std::string_view bytes);

// Widens 8-bit text byte by byte (each byte becomes one code unit).
std::u16string WidenBytes(std::string_view bytes);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_TEXT_H_
