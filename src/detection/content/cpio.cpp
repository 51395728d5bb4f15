#include "detection/content/cpio.h"

#include "detection/content/archive_library.h"

namespace Halvo::Detection::Content {
namespace {

// The ASCII kinds: "070707" (portable), "070701" and "070702" (new, with CRC).
int Bid(std::string_view content) {
    return content.starts_with("070707") || content.starts_with("070701") || content.starts_with("070702") ? 80 : 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    DecodeLibraryArchive(content, LibraryArchive::kCpio, "cpio", context);
}

}  // namespace

const Format kCpioFormat{"cpio", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
