// Containers read through libarchive (7z, RAR, cab): it parses the
// container and decodes its members; this hands each regular file to the
// core within the decode's limits, and reports what it cannot read. A build
// without libarchive reports each such content partial ("7z: not supported
// in this build").
#ifndef HALVO_DETECTION_CONTENT_ARCHIVE_LIBRARY_H_
#define HALVO_DETECTION_CONTENT_ARCHIVE_LIBRARY_H_

#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

enum class LibraryArchive { kSevenZip, kRar, kCab };

// Whether this build has libarchive.
bool LibraryArchivesSupported();

// Decodes `content` as the archive `kind` with libarchive's reader for that
// format alone (`formatName` names it in reports).
void DecodeLibraryArchive(std::string_view content, LibraryArchive kind, const char* formatName,
                          DecodeContext& context);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_ARCHIVE_LIBRARY_H_
