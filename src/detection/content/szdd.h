// Files compressed by the old MS-DOS and Windows COMPRESS.EXE (SZDD, and
// KWAJ), as installers still carry them ("SETUP.EX_"): one member each,
// decoded through libmspack (mspack_library.h).
#ifndef HALVO_DETECTION_CONTENT_SZDD_H_
#define HALVO_DETECTION_CONTENT_SZDD_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kSzddFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_SZDD_H_
