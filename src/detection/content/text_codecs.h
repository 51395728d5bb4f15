// Decoders of the text encodings that mail, web pages and documents wrap
// binary data in. Each reads all of `text`, skips what does not belong to
// the encoding (line breaks, stray bytes) as mail readers do, and appends to
// a MemberBuffer, stopping when it is full.
#ifndef HALVO_DETECTION_CONTENT_TEXT_CODECS_H_
#define HALVO_DETECTION_CONTENT_TEXT_CODECS_H_

#include <string>
#include <string_view>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

// Base64 (either alphabet: "+/" or the URL-safe "-_"). Padding ends a group;
// decoding goes on after it, so concatenated blocks decode whole.
void DecodeBase64(std::string_view text, MemberBuffer& out);

// Quoted-printable: "=XX" is a byte, "=" at a line's end a soft break; an
// "=" followed by anything else is kept as it is.
void DecodeQuotedPrintable(std::string_view text, MemberBuffer& out);

// Pairs of hexadecimal digits; everything else between them is skipped. An
// odd digit left at the end is dropped. Returns the number of digits read.
std::size_t DecodeHexDigits(std::string_view text, MemberBuffer& out);

// "%XX" escapes as in URIs; everything else as it is.
void DecodePercent(std::string_view text, MemberBuffer& out);

// ASCII letters lowered, other bytes as they are.
std::string LowerAscii(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Position of `needle` (lower-case) in `text` ignoring ASCII case, from `from`.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from = 0);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_TEXT_CODECS_H_
