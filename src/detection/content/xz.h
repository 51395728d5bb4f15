// xz streams (and the older .lzma files), on liblzma's decoder, with a cap
// on the memory the decoder may take. A build without liblzma reports each
// such content partial ("xz: not supported in this build").
#ifndef HALVO_DETECTION_CONTENT_XZ_H_
#define HALVO_DETECTION_CONTENT_XZ_H_

#include <cstdint>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kXzFormat;

// The most memory the decoder may use for its dictionary and state; a file
// that asks for more is reported partial ("decoder memory limit").
inline constexpr std::uint64_t kXzMemoryLimit = 256ull << 20;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_XZ_H_
