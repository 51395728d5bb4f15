/*
 * Recognises RAR content by its signature and leaves all unpacking to the shared library decoder.
 */
#include "detection/content/rar.h"

#include "detection/content/archive_library.h"

namespace Halvo::Detection::Content {
namespace {

int Bid(std::string_view content) {
    // The explicit lengths keep the NUL bytes in the comparison; the seventh byte tells the two
    // versions apart.
    const bool rar4 = content.starts_with(std::string_view("Rar!\x1A\x07\x00", 7));
    const bool rar5 = content.starts_with(std::string_view("Rar!\x1A\x07\x01\x00", 8));
    return rar4 || rar5 ? 95 : 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    DecodeLibraryArchive(content, LibraryArchive::kRar, "rar", context);
}

}  // namespace

const Format kRarFormat{"rar", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
