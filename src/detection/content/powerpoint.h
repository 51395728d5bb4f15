// The records of a PowerPoint 97-2003 "PowerPoint Document" stream (inside
// an OLE2 file): the OLE objects embedded in a presentation are records of
// their own, zlib-compressed in most files, and come out as members
// ("PowerPoint Document/object1", ...).
#ifndef HALVO_DETECTION_CONTENT_POWERPOINT_H_
#define HALVO_DETECTION_CONTENT_POWERPOINT_H_

#include <string>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

// Hands each embedded object of `stream` to the core. False: the decode
// must end now.
bool DeliverPowerPointObjects(std::string_view stream, const std::string& streamName, DecodeContext& context);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_POWERPOINT_H_
