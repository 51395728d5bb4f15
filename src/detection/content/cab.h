// Microsoft cabinet files (MSZIP, LZX), read through libarchive (see
// archive_library.h).
#ifndef HALVO_DETECTION_CONTENT_CAB_H_
#define HALVO_DETECTION_CONTENT_CAB_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kCabFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CAB_H_
