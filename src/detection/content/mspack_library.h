// Formats read through libmspack (CHM help files, SZDD and KWAJ compressed
// files), over a memory "file system" of two files: the content read, and
// the member written into a MemberBuffer. The library's own allocations are
// capped (kMspackMemoryLimit). A build without libmspack reports each such
// content partial ("chm: not supported in this build").
#ifndef HALVO_DETECTION_CONTENT_MSPACK_LIBRARY_H_
#define HALVO_DETECTION_CONTENT_MSPACK_LIBRARY_H_

#include <cstdint>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

enum class MspackFormat { kChm, kSzdd, kKwaj };

inline constexpr std::uint64_t kMspackMemoryLimit = 64ull << 20;

void DecodeMspack(std::string_view content, MspackFormat kind, const char* formatName, DecodeContext& context);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_MSPACK_LIBRARY_H_
