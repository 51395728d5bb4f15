// bzip2 streams (one after another, as pbzip2 writes them, decode as one
// member), on libbz2's decoder. A build without libbz2 reports each such
// content partial ("bzip2: not supported in this build").
#ifndef HALVO_DETECTION_CONTENT_BZIP2_H_
#define HALVO_DETECTION_CONTENT_BZIP2_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kBzip2Format;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_BZIP2_H_
