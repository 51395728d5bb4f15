// Every format of the content layer, in the order in which ties between
// their bids are settled.
#ifndef HALVO_DETECTION_CONTENT_FORMATS_H_
#define HALVO_DETECTION_CONTENT_FORMATS_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

// One object per format, each defined in the format's own file.
extern const Format kZipFormat;
extern const Format kGzipFormat;
extern const Format kTarFormat;

// A program with a zip archive appended (a self-extracting archive) is
// known by its last bytes. For a file read in pieces: whether its first
// piece `head` may start such a program, and whether its last
// kAppendedArchiveTailBytes bytes (or all of it, when shorter) end as an
// archive does; if so the whole file is worth handing to the content layer.
bool MayHoldAppendedArchive(std::string_view head);
bool EndsAsAppendedArchive(std::string_view tail);
inline constexpr std::size_t kAppendedArchiveTailBytes = 22 + 0xFFFF;

// The formats the core asks to bid, in order.
std::span<const Format* const> AllFormats();

// The format whose bid on `content` is highest (above 0; ties go to the one
// listed first), or null when none knows it.
const Format* Recognise(std::string_view content);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_FORMATS_H_
