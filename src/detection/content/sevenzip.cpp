#include "detection/content/sevenzip.h"

#include "detection/content/archive_library.h"
#include "detection/content/bounded_reader.h"
#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

int Bid(std::string_view content) { return content.starts_with(std::string_view("7z\xBC\xAF\x27\x1C", 6)) ? 95 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    if (!LibraryArchivesSupported()) return DecodeLibraryArchive(content, LibraryArchive::kSevenZip, "7z", context);
    // The start header says where the archive's header lies; one that is
    // not inside the content is not handed to the library at all.
    if (content.size() < 32) return ReportPartial(context, "", "cut short");
    const std::uint64_t offset = static_cast<std::uint64_t>(LoadU32Le(content, 16)) << 32 | LoadU32Le(content, 12);
    const std::uint64_t size = static_cast<std::uint64_t>(LoadU32Le(content, 24)) << 32 | LoadU32Le(content, 20);
    const std::uint64_t room = content.size() - 32;
    if (offset > room || size > room - offset) return ReportPartial(context, "", "cut short");
    DecodeLibraryArchive(content, LibraryArchive::kSevenZip, "7z", context);
}

}  // namespace

const Format kSevenZipFormat{"7z", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
