/*
 * Runs zlib's inflate over one block of memory in 64 KiB output chunks, appending each to the
 * caller's MemberBuffer. At most two attempts are made, each with its own z_stream: zlib-wrapped
 * first, then raw deflate if allowed.
 */
#include "detection/content/zlib_inflate.h"

#include <zlib.h>

#include <array>

namespace Halvo::Detection::Content {

const char* InflateMember(std::string_view input, bool rawFallback, MemberBuffer& out, const DecodeContext& context) {
    // 15 expects a zlib header and allows a 32 KiB window; the negative value means the same
    // window with no header.
    for (const int windowBits : {15, -15}) {
        z_stream stream{};
        if (inflateInit2(&stream, windowBits) != Z_OK) return "out of memory";
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
        std::array<char, 64 * 1024> chunk;
        int status = Z_OK;
        // Guards the retry: once bytes are in `out`, a second attempt would append after them.
        std::size_t produced = 0;
        while (status == Z_OK && !out.Full()) {
            stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
            stream.avail_out = static_cast<uInt>(chunk.size());
            const uInt before = stream.avail_in;
            status = inflate(&stream, Z_NO_FLUSH);
            out.CountInput(before - stream.avail_in);
            const std::size_t made = chunk.size() - stream.avail_out;
            produced += made;
            out.Append(std::string_view(chunk.data(), made));
            // Z_BUF_ERROR is not fatal in zlib. Without output it means the input ran out; with
            // output, another pass may go on.
            if (status == Z_BUF_ERROR && made == 0) break;
            if (status == Z_BUF_ERROR) status = Z_OK;
            if (StopRequested(context)) break;
        }
        inflateEnd(&stream);
        if (status == Z_STREAM_END || out.Full()) return nullptr;
        if (status == Z_OK || status == Z_BUF_ERROR) return "cut short";
        // A bad header with nothing decoded: try raw deflate once.
        if (rawFallback && produced == 0 && windowBits > 0 && status == Z_DATA_ERROR) continue;
        return "malformed: deflate data";
    }
    return "malformed: deflate data";
}

}  // namespace Halvo::Detection::Content
