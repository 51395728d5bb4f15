// Zip members compressed with a method other than stored and deflate:
// bzip2 (12), LZMA (14), zstd (93) and xz (95), each on its library's
// decoder where the build has that library. Other methods (deflate64,
// implode, PPMd, ...) have no decoder here: the zip reader reports them.
#ifndef HALVO_DETECTION_CONTENT_ZIP_METHODS_H_
#define HALVO_DETECTION_CONTENT_ZIP_METHODS_H_

#include <cstdint>
#include <string_view>

#include "detection/content/content_format.h"
#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodLzma = 14;
inline constexpr std::uint16_t kZipMethodZstd = 93;
inline constexpr std::uint16_t kZipMethodXz = 95;

// Whether this build decodes members compressed with `method`.
bool ZipMethodDecodable(std::uint16_t method);

struct ZipMethodResult {
    // Why the member was not decoded whole ("cut short", "malformed: ...",
    // "decoder memory limit"), or null; a limit of `out` is left to `out`.
    const char* problem = nullptr;
    bool stopped = false;  // the core asked the decode to end
};

// Decodes the compressed bytes `data` of a member stored with `method` (one
// ZipMethodDecodable says yes to) into `out`. `flags` are the member's
// general purpose flags; `size` is the decoded size its header states
// (UINT64_MAX when unknown), a hint only.
ZipMethodResult DecodeZipMethod(std::uint16_t method, std::uint16_t flags, std::uint64_t size, std::string_view data,
                                MemberBuffer& out, const DecodeContext& context);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_ZIP_METHODS_H_
