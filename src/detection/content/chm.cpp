/*
 * Recognises compiled HTML help by its leading signature and a minimum size of 56 bytes, and
 * leaves the decoding to the shared libmspack code.
 */
#include "detection/content/chm.h"

#include "detection/content/mspack_library.h"

namespace Halvo::Detection::Content {
namespace {

int Bid(std::string_view content) { return content.starts_with("ITSF") && content.size() >= 0x38 ? 90 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    DecodeMspack(content, MspackFormat::kChm, "chm", context);
}

}  // namespace

const Format kChmFormat{"chm", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
