// RAR archives (versions 4 and 5), read through libarchive (see
// archive_library.h).
#ifndef HALVO_DETECTION_CONTENT_RAR_H_
#define HALVO_DETECTION_CONTENT_RAR_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kRarFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_RAR_H_
