// BinHex 4.0 files: six-bit text between colons, run-length coded, holding a
// header, a data fork and a resource fork, each with a CRC. Both forks are
// members (the resource fork named "NAME/rsrc").
#ifndef HALVO_DETECTION_CONTENT_BINHEX_H_
#define HALVO_DETECTION_CONTENT_BINHEX_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kBinHexFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_BINHEX_H_
