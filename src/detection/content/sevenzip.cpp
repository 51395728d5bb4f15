#include "detection/content/sevenzip.h"

#include "detection/content/archive_library.h"

namespace Halvo::Detection::Content {
namespace {

int Bid(std::string_view content) { return content.starts_with(std::string_view("7z\xBC\xAF\x27\x1C", 6)) ? 95 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    DecodeLibraryArchive(content, LibraryArchive::kSevenZip, "7z", context);
}

}  // namespace

const Format kSevenZipFormat{"7z", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
