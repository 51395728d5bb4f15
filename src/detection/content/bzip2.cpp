/*
 * Recognises bzip2 data by its leading bytes and decodes it with libbz2 into a single member.
 * Decode runs one decompressor per stream, gathers the output of consecutive streams in one
 * buffer, and asks Bid again whether another stream follows. Damaged or truncated content is
 * reported partial, and what was decoded before that point is still handed on. Without libbz2 the
 * bid stays the same, so such content is still recognised and then reported.
 */
#include "detection/content/bzip2.h"

#if HALVO_HAVE_BZIP2
#include <bzlib.h>
#endif

#include <array>
#include <climits>

#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

// "BZh", the block size digit, then a block's or the end's magic number.
int Bid(std::string_view content) {
    // Ten bytes are the four of the header plus the six of the magic compared below.
    if (content.size() < 10 || !content.starts_with("BZh") || content[3] < '1' || content[3] > '9') return 0;
    const auto magic = content.substr(4, 6);
    return magic == "1AY&SY" || magic == std::string_view("\x17\x72\x45\x38\x50\x90", 6) ? 90 : 0;
}

#if HALVO_HAVE_BZIP2
void Decode(std::string_view content, DecodeContext& context) {
    MemberBuffer out(context, true);
    std::array<char, 64 * 1024> chunk;
    std::size_t offset = 0;
    const char* problem = nullptr;
    // Each pass decodes one stream; streams follow one another.
    while (offset < content.size() && !out.Full() && problem == nullptr) {
        bz_stream stream{};
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            problem = "out of memory";
            break;
        }
        const auto input = content.substr(offset);
        stream.next_in = const_cast<char*>(input.data());
        stream.avail_in = static_cast<unsigned>(std::min<std::size_t>(input.size(), UINT_MAX));
        int status = BZ_OK;
        while (status == BZ_OK && !out.Full()) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<unsigned>(chunk.size());
            const unsigned before = stream.avail_in;
            status = BZ2_bzDecompress(&stream);
            out.CountInput(before - stream.avail_in);
            const std::size_t made = chunk.size() - stream.avail_out;
            out.Append(std::string_view(chunk.data(), made));
            // No input left and nothing produced means another call could not get further: the
            // stream stops before its end marker. Used-up input alone is not enough, since decoded
            // data may still be waiting inside libbz2.
            if (status == BZ_OK && stream.avail_in == 0 && made == 0) {
                problem = "cut short";
                break;
            }
            if (StopRequested(context)) {
                BZ2_bzDecompressEnd(&stream);
                return;
            }
        }
        const std::size_t used = input.size() - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (status == BZ_STREAM_END) {
            offset += used;
            // What follows is another stream, or padding we leave alone.
            if (Bid(content.substr(offset)) == 0) break;
            continue;
        }
        // A full buffer can leave status at BZ_OK, which is no error, and a reason already set,
        // such as "cut short", is kept.
        if (problem == nullptr && !out.Full()) {
            problem = status == BZ_MEM_ERROR ? "out of memory" : "malformed: bzip2 data";
        }
    }
    if (problem != nullptr) ReportPartial(context, "", problem);
    DeliverMember(context, "", out);
}
#else
void Decode(std::string_view, DecodeContext& context) {
    ReportPartial(context, "", "bzip2: not supported in this build");
}
#endif

}  // namespace

const Format kBzip2Format{"bzip2", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
