// zlib's inflate into a MemberBuffer, for the formats that hold deflated
// data (PDF streams, PowerPoint's embedded objects).
#ifndef HALVO_DETECTION_CONTENT_ZLIB_INFLATE_H_
#define HALVO_DETECTION_CONTENT_ZLIB_INFLATE_H_

#include <string_view>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

// Inflates `input`: zlib-wrapped, or raw deflate when `rawFallback` is set
// and the zlib header is missing. Stops at the buffer's limits or when the
// core asks. Returns what went wrong ("cut short", "malformed: deflate
// data"), or nullptr.
const char* InflateMember(std::string_view input, bool rawFallback, MemberBuffer& out, const DecodeContext& context);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_ZLIB_INFLATE_H_
