// Compiled HTML help files (CHM): each file of the help file's directory is
// a member, decoded from its LZX section through libmspack
// (mspack_library.h).
#ifndef HALVO_DETECTION_CONTENT_CHM_H_
#define HALVO_DETECTION_CONTENT_CHM_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kChmFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CHM_H_
