// OLE2 compound files (Word, Excel and PowerPoint documents before OOXML,
// MSI installers, embedded objects): a file system in one file, sectors
// chained through a FAT and a mini FAT. Each stream is a member, named by its
// path of storages below the root ("ObjectPool/_1234/\x01Ole10Native"); a file that a
// "\x01Ole10Native" stream packages is a member as well, and so is each
// object a presentation embeds (powerpoint.h). Chains that loop,
// leave the file or end early are reported partial and never followed twice.
#ifndef HALVO_DETECTION_CONTENT_OLE2_H_
#define HALVO_DETECTION_CONTENT_OLE2_H_

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

extern const Format kOle2Format;

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_OLE2_H_
