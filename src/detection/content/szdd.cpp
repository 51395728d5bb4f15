/*
 * Claims content that starts with either of two eight-byte signatures and has the shared libmspack
 * decoder unpack it.
 */
#include "detection/content/szdd.h"

#include "detection/content/mspack_library.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::string_view kSzdd("SZDD\x88\xF0\x27\x33", 8);
constexpr std::string_view kKwaj("KWAJ\x88\xF0\x27\xD1", 8);

int Bid(std::string_view content) { return content.starts_with(kSzdd) || content.starts_with(kKwaj) ? 90 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    // Content that is not KWAJ is taken as SZDD without a test, relying on Bid having matched.
    const bool kwaj = content.starts_with(kKwaj);
    DecodeMspack(content, kwaj ? MspackFormat::kKwaj : MspackFormat::kSzdd, kwaj ? "kwaj" : "szdd", context);
}

}  // namespace

const Format kSzddFormat{"szdd", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
