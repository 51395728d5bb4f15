#include "detection/content/cab.h"

#include "detection/content/archive_library.h"
#include "detection/content/bounded_reader.h"
#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

// "MSCF" and four reserved zero bytes.
int Bid(std::string_view content) { return content.starts_with(std::string_view("MSCF\0\0\0\0", 8)) ? 90 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    if (!LibraryArchivesSupported()) return DecodeLibraryArchive(content, LibraryArchive::kCab, "cab", context);
    // The cabinet's size is in its header; a cabinet cut short is reported
    // so even where the library would read its first members.
    if (content.size() < 36 || LoadU32Le(content, 8) > content.size()) ReportPartial(context, "", "cut short");
    if (content.size() < 36) return;
    DecodeLibraryArchive(content, LibraryArchive::kCab, "cab", context);
}

}  // namespace

const Format kCabFormat{"cab", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
