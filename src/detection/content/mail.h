// Internet mail and MIME entities: headers (folded lines joined), multipart
// bodies (nested to a depth limit) split at their boundaries, each part
// decoded from base64, quoted-printable or uuencoding and handed over as a
// member named by its file name when it has one. Uuencoded blocks in text
// parts come out as members of their own.
#ifndef HALVO_DETECTION_CONTENT_MAIL_H_
#define HALVO_DETECTION_CONTENT_MAIL_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kMailFormat;

// How deep multiparts may nest inside one mail; a deeper one is reported
// partial ("multipart nesting limit") and handed over undecoded.
inline constexpr int kMaxMultipartDepth = 32;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_MAIL_H_
