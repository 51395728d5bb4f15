#include "detection/content/cab.h"

#include "detection/content/archive_library.h"

namespace Halvo::Detection::Content {
namespace {

// "MSCF" and four reserved zero bytes.
int Bid(std::string_view content) { return content.starts_with(std::string_view("MSCF\0\0\0\0", 8)) ? 90 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    DecodeLibraryArchive(content, LibraryArchive::kCab, "cab", context);
}

}  // namespace

const Format kCabFormat{"cab", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
