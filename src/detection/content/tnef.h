// TNEF ("winmail.dat", the attachments of mail sent as rich text from
// Outlook): each attachment's data is a member, named by its title.
#ifndef HALVO_DETECTION_CONTENT_TNEF_H_
#define HALVO_DETECTION_CONTENT_TNEF_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kTnefFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_TNEF_H_
