// cpio archives: the new ASCII kinds ("070701", "070702"), the portable
// ASCII kind ("070707") and the old binary kind in either byte order. The
// members are stored, so the framing is all there is to read: each regular
// file is a member named as the archive names it.
#ifndef HALVO_DETECTION_CONTENT_CPIO_H_
#define HALVO_DETECTION_CONTENT_CPIO_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kCpioFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CPIO_H_
