/*
 * Holds the fixed table of formats and picks the one that claims a given content. Each format
 * judges the content through its own bid function and Recognise compares the results, with the
 * table's order deciding between equal bids.
 */
#include "detection/content/formats.h"

#include "detection/content/binhex.h"
#include "detection/content/bzip2.h"
#include "detection/content/cab.h"
#include "detection/content/chm.h"
#include "detection/content/cpio.h"
#include "detection/content/html.h"
#include "detection/content/mail.h"
#include "detection/content/ole2.h"
#include "detection/content/pdf.h"
#include "detection/content/rar.h"
#include "detection/content/rtf.h"
#include "detection/content/sevenzip.h"
#include "detection/content/szdd.h"
#include "detection/content/tnef.h"
#include "detection/content/uuencode.h"
#include "detection/content/xz.h"

namespace Halvo::Detection::Content {
namespace {

// One line per format.
const Format* const kFormats[] = {
    &kZipFormat,
    &kGzipFormat,
    &kTarFormat,
    &kOle2Format,
    &kSevenZipFormat,
    &kRarFormat,
    &kCabFormat,
    &kChmFormat,
    &kSzddFormat,
    &kBzip2Format,
    &kXzFormat,
    &kCpioFormat,
    &kTnefFormat,
    &kPdfFormat,
    &kRtfFormat,
    &kBinHexFormat,
    &kMailFormat,
    &kUuencodeFormat,
    &kHtmlFormat,
};

}  // namespace

std::span<const Format* const> AllFormats() { return kFormats; }

const Format* Recognise(std::string_view content) {
    const Format* best = nullptr;
    int bestBid = 0;
    for (const Format* format : kFormats) {
        const int bid = format->bid(content);
        // Strictly higher, so a bid of 0 is never taken and the earlier format keeps a tie: if
        // cpio and HTML both bid 40 and nothing bids more, cpio is chosen.
        if (bid > bestBid) {
            best = format;
            bestBid = bid;
        }
    }
    return best;
}

}  // namespace Halvo::Detection::Content
