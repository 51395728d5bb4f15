// 7z archives (LZMA, LZMA2, PPMd, BZip2, Deflate, BCJ filters), read through
// libarchive (see archive_library.h).
#ifndef HALVO_DETECTION_CONTENT_SEVENZIP_H_
#define HALVO_DETECTION_CONTENT_SEVENZIP_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kSevenZipFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_SEVENZIP_H_
