// uuencoded files: "begin MODE NAME" blocks of lines (and the base64 kind,
// "begin-base64"), on their own or inside text such as a mail's body.
#ifndef HALVO_DETECTION_CONTENT_UUENCODE_H_
#define HALVO_DETECTION_CONTENT_UUENCODE_H_

#include <cstddef>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kUuencodeFormat;

// Decodes every uuencoded block in `text` and hands each to the context as a
// member named after its "begin" line. Sets `blocks` to the number found.
// False: the decode must end now.
bool DecodeUuencodedBlocks(std::string_view text, DecodeContext& context, std::size_t& blocks);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_UUENCODE_H_
