#include "detection/content/formats.h"

namespace Halvo::Detection::Content {
namespace {

// One line per format.
const Format* const kFormats[] = {
    &kZipFormat,
    &kGzipFormat,
    &kTarFormat,
};

}  // namespace

std::span<const Format* const> AllFormats() { return kFormats; }

const Format* Recognise(std::string_view content) {
    const Format* best = nullptr;
    int bestBid = 0;
    for (const Format* format : kFormats) {
        const int bid = format->bid(content);
        if (bid > bestBid) {
            best = format;
            bestBid = bid;
        }
    }
    return best;
}

}  // namespace Halvo::Detection::Content
