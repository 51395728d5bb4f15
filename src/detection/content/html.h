// HTML pages: the data carried in "data:" URIs (base64 or percent-escaped),
// each a member named "data:TYPE". The page's own text is scanned as it is.
#ifndef HALVO_DETECTION_CONTENT_HTML_H_
#define HALVO_DETECTION_CONTENT_HTML_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kHtmlFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_HTML_H_
