// PDF documents: the streams of their objects, each decoded through its
// filters (FlateDecode on zlib's inflate, ASCIIHexDecode, ASCII85Decode) and
// handed over as a member named "obj N". Image codecs (DCT, JPX, JBIG2,
// CCITT fax) are left alone; other filters, and encrypted documents, are
// reported partial.
#ifndef HALVO_DETECTION_CONTENT_PDF_H_
#define HALVO_DETECTION_CONTENT_PDF_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kPdfFormat;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_PDF_H_
