// cpio archives (the portable ASCII and new ASCII kinds), read through
// libarchive (see archive_library.h).
#ifndef HALVO_DETECTION_CONTENT_CPIO_H_
#define HALVO_DETECTION_CONTENT_CPIO_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kCpioFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CPIO_H_
