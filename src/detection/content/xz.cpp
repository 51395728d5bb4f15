/*
 * Recognises xz and .lzma content and unpacks it into a single unnamed member. Bid rates the
 * content, and Decode picks the matching liblzma decoder, then pumps its output through a fixed
 * chunk into a MemberBuffer until the stream ends, fails or fills the buffer. Without liblzma the
 * same Format entry stays in place, with a Decode that only reports.
 */
#include "detection/content/xz.h"

#if HALVO_HAVE_LZMA
#include <lzma.h>
#endif

#include <array>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

// The literal is split because "\xFD7" would read the 7 as part of the hex escape; the explicit
// length keeps the closing NUL.
constexpr std::string_view kXzMagic("\xFD" "7zXZ\0", 6);

// An .lzma file has no magic: properties (lc/lp/pb, almost always 0x5D), a
// dictionary size, then the decoded size or "unknown" (all ones).
bool LooksLikeLzma(std::string_view content) {
    // The header is 1 + 4 + 8 = 13 bytes.
    if (content.size() < 13 || static_cast<unsigned char>(content[0]) != 0x5D) return false;
    const auto dictionary = static_cast<std::uint32_t>(static_cast<unsigned char>(content[1])) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(content[2])) << 8 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(content[3])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(content[4])) << 24;
    // Accepts only powers of two from 4096 up, to turn away chance matches: 0x00800000 passes,
    // 0x00800001 shares a bit with the number below it and fails.
    if (dictionary < 4096 || (dictionary & (dictionary - 1)) != 0) return false;
    const auto size = content.substr(5, 8);
    if (size == std::string_view("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)) return true;
    // A known size below 1 TiB.
    return size[5] == 0 && size[6] == 0 && size[7] == 0;
}

int Bid(std::string_view content) {
    if (content.starts_with(kXzMagic)) return 90;
    // A plausible header is weaker evidence than the magic, hence the low bid.
    return LooksLikeLzma(content) ? 20 : 0;
}

#if HALVO_HAVE_LZMA
void Decode(std::string_view content, DecodeContext& context) {
    const bool xz = content.starts_with(kXzMagic);
    lzma_stream stream = LZMA_STREAM_INIT;
    // LZMA_CONCATENATED reads on through xz streams placed back to back; the decoder then reports
    // the end only under LZMA_FINISH, which the loop passes.
    const lzma_ret init = xz ? lzma_stream_decoder(&stream, kXzMemoryLimit, LZMA_CONCATENATED)
                             : lzma_alone_decoder(&stream, kXzMemoryLimit);
    if (init != LZMA_OK) return ReportPartial(context, "", "out of memory");
    MemberBuffer out(context, true);
    std::array<std::uint8_t, 64 * 1024> chunk;
    stream.next_in = reinterpret_cast<const std::uint8_t*>(content.data());
    stream.avail_in = content.size();
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK && !out.Full()) {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        const std::size_t before = stream.avail_in;
        // With all the input given, LZMA_FINISH lets the decoder tell a cut
        // stream (LZMA_BUF_ERROR) from a finished one.
        status = lzma_code(&stream, LZMA_FINISH);
        out.CountInput(before - stream.avail_in);
        // Appended before the status is looked at, so bytes produced in the same round as an error
        // are kept.
        out.Append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out));
        if (StopRequested(context)) {
            // The decoder's memory is not freed by any destructor, so each way out after a
            // successful init must call lzma_end.
            lzma_end(&stream);
            return;
        }
    }
    lzma_end(&stream);
    // A full buffer leaves the loop with the stream unfinished, which says nothing about the data
    // and is not reported as damage here.
    if (!out.Full() && status != LZMA_STREAM_END) {
        const char* problem = "malformed: xz data";
        if (status == LZMA_BUF_ERROR) problem = "cut short";
        if (status == LZMA_MEMLIMIT_ERROR || status == LZMA_MEM_ERROR) problem = "decoder memory limit";
        if (status == LZMA_OPTIONS_ERROR) problem = "unsupported xz options";
        ReportPartial(context, "", problem);
    }
    // Also reached after an error, so whatever was decoded before it is still delivered.
    DeliverMember(context, "", out);
}
#else
void Decode(std::string_view, DecodeContext& context) { ReportPartial(context, "", "xz: not supported in this build"); }
#endif

}  // namespace

const Format kXzFormat{"xz", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
