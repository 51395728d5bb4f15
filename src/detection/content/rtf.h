// RTF documents' embedded objects: the hexadecimal "\objdata" of each
// "\object" group, decoded. An OLE1 object's native data is the member (a
// "Package" gives the file it carries, with its name); data that is not an
// OLE1 object is handed over as decoded.
#ifndef HALVO_DETECTION_CONTENT_RTF_H_
#define HALVO_DETECTION_CONTENT_RTF_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kRtfFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_RTF_H_
