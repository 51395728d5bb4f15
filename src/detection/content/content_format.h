// The interface between the content layer's core and its formats: each
// container or encoding format (zip, gzip, tar, mail, ...) lives in a file of
// its own and offers a bid and a decoder; the core asks every format to bid
// on a content, hands it to the highest bidder and scans what comes back.
#ifndef HALVO_DETECTION_CONTENT_CONTENT_FORMAT_H_
#define HALVO_DETECTION_CONTENT_CONTENT_FORMAT_H_

#include <cstdint>
#include <functional>
#include <string_view>

namespace Halvo::Detection::Content {

// What a format's decoder is given besides the content: where to hand what it
// finds. The core fills it for each decode; a format keeps no pointer to it
// after it returns.
//
// A format reads only the bytes it was given (every offset and size is
// checked against them before use), allocates at most what maxMemberBytes
// allows for one member at a time, and recurses into nothing itself: nested
// containers come back to the core as members.
struct DecodeContext {
    // Hands one decoded member to the core, which scans it and looks inside
    // it in turn. `name` is the member's name as the container states it, for
    // users only (never used as a path; may be empty, the core then names it
    // by its position). The bytes need to live only for the call. Returns
    // false when the decode must end now (a threat was found, a limit of the
    // whole scan was reached, time ran out): the decoder then returns at
    // once without reporting anything further.
    std::function<bool(std::string_view name, std::string_view bytes)> member;

    // Reports that the member `name` (empty: the container itself) could be
    // examined only in part, and why: a short lower-case text such as
    // "encrypted", "unsupported compression method 14", "cut short",
    // "decoded size limit", "compression ratio limit", "malformed: sizes
    // overlap". Decoding goes on with the next member where it can.
    std::function<void(std::string_view name, std::string_view reason)> partial;

    // The most bytes one member may decode to. A member that would decode to
    // more is handed over cut at this size and reported partial with the
    // reason "decoded size limit". The core lowers it between members as the
    // whole file's budget runs out: a decoder reads it anew for each member.
    std::uint64_t maxMemberBytes = 0;

    // A member whose decoded size passes both this ratio to its compressed
    // size and kRatioFloorBytes is cut there and reported partial with the
    // reason "compression ratio limit" (0: no ratio limit).
    std::uint64_t maxCompressionRatio = 0;
    static constexpr std::uint64_t kRatioFloorBytes = 1 << 20;

    // True when the core wants the decode to end (its time limit passed);
    // decoders ask it between pieces of work and return when it says so.
    std::function<bool()> stopRequested;
};

// One format of the content layer.
struct Format {
    // Short lower-case name for users and logs: "zip", "gzip", "tar", ...
    const char* name;
    // How sure the format is, from the content's first bytes (it may look at
    // no more than it needs, and never past `content`), that the content is
    // its own: 0 not at all, 100 certain. The core takes the highest bid
    // above 0; ties go to the format listed first.
    int (*bid)(std::string_view content);
    // Decodes `content` and hands each member to `context.member`.
    void (*decode)(std::string_view content, DecodeContext& context);
};

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_CONTENT_FORMAT_H_
