/*
 * Turns the compressed bytes of one zip member into plain bytes in a MemberBuffer, through libbz2,
 * liblzma or libzstd as the build allows. DecodeZipMethod picks a decoder by method number; each
 * decoder works in passes of at most 64 KiB of output, counts the input used, appends what came
 * out and asks whether to stop. A full buffer ends the loop too and is not in itself a problem.
 * LZMA and xz share one loop, RunLzma, and one table of failure texts. Library state lives for a
 * single call and is released before the result is returned.
 */
#include "detection/content/zip_methods.h"

#ifndef HALVO_HAVE_BZIP2
// Needs a value even when the build sets none: ZipMethodDecodable uses the macro in an ordinary
// expression, where an undefined name would not compile.
#define HALVO_HAVE_BZIP2 0
#endif
#ifndef HALVO_HAVE_LZMA
#define HALVO_HAVE_LZMA 0
#endif
#ifndef HALVO_HAVE_ZSTD
#define HALVO_HAVE_ZSTD 0
#endif

#if HALVO_HAVE_BZIP2
#include <bzlib.h>
#endif
#if HALVO_HAVE_LZMA
#include <lzma.h>
#endif
#if HALVO_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include <algorithm>
#include <array>
#include <climits>

#include "detection/content/xz.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
[[maybe_unused]] constexpr const char* kCut = "cut short";

#if HALVO_HAVE_BZIP2
// Decodes a single bzip2 stream, up to its end. Bytes already appended stay in `out` when a later
// block fails.
ZipMethodResult DecodeBzip2(std::string_view data, MemberBuffer& out, const DecodeContext& context) {
    ZipMethodResult result;
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
        result.problem = "out of memory";
        return result;
    }
    std::array<char, kChunkBytes> chunk;
    // The member's bytes are given in pieces a bz_stream can count.
    std::size_t offset = 0;
    int status = BZ_OK;
    while (status == BZ_OK && !out.Full()) {
        if (stream.avail_in == 0 && offset < data.size()) {
            // avail_in is an unsigned int, so a larger member goes in by pieces: with 32 bits, 5
            // GiB is given as 4294967295 bytes and then 1073741825.
            const std::size_t piece = std::min<std::size_t>(data.size() - offset, UINT_MAX);
            stream.next_in = const_cast<char*>(data.data() + offset);
            stream.avail_in = static_cast<unsigned>(piece);
            offset += piece;
        }
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<unsigned>(chunk.size());
        const unsigned before = stream.avail_in;
        status = BZ2_bzDecompress(&stream);
        out.CountInput(before - stream.avail_in);
        const std::size_t made = chunk.size() - stream.avail_out;
        out.Append(std::string_view(chunk.data(), made));
        // BZ2_bzDecompress can answer BZ_OK without any progress when input is lacking, so a
        // truncated member would loop forever without this test. made == 0 matters: with the input
        // used up, the library may still hold output for further passes.
        if (status == BZ_OK && stream.avail_in == 0 && offset >= data.size() && made == 0) {
            result.problem = kCut;
            break;
        }
        if (StopRequested(context)) {
            result.stopped = true;
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    // What remains is a loop ended by the library's status. A memory error can come this late
    // because libbz2 allocates its block tables only after reading the block size from the stream.
    if (!result.stopped && result.problem == nullptr && !out.Full() && status != BZ_STREAM_END)
        result.problem = status == BZ_MEM_ERROR ? "out of memory" : "malformed: bzip2 data";
    return result;
}
#endif

#if HALVO_HAVE_LZMA
// Feeds `input` to `stream` until it is used up or the stream ends.
lzma_ret RunLzma(lzma_stream& stream, std::string_view input, lzma_action action, MemberBuffer& out,
                 const DecodeContext& context, ZipMethodResult& result) {
    std::array<std::uint8_t, kChunkBytes> chunk;
    stream.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream.avail_in = input.size();
    lzma_ret status = LZMA_OK;
    while (status == LZMA_OK && !out.Full()) {
        // Under LZMA_RUN the input is only a first part, so running dry is no error: the status
        // stays LZMA_OK and the next call goes on with the same stream. Under LZMA_FINISH the loop
        // continues, since output may be pending, and liblzma ends a truncated stream with
        // LZMA_BUF_ERROR.
        if (action == LZMA_RUN && stream.avail_in == 0) break;
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        const std::size_t before = stream.avail_in;
        status = lzma_code(&stream, action);
        out.CountInput(before - stream.avail_in);
        out.Append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out));
        if (StopRequested(context)) {
            result.stopped = true;
            break;
        }
    }
    return status;
}

// Callers ask only when `out` is not full, and each pass offers a fresh chunk, so LZMA_BUF_ERROR
// here means missing input, not missing room.
const char* LzmaProblem(lzma_ret status) {
    switch (status) {
    case LZMA_STREAM_END:
    case LZMA_OK:
        return nullptr;
    case LZMA_BUF_ERROR:
        return kCut;
    case LZMA_MEMLIMIT_ERROR:
    case LZMA_MEM_ERROR:
        return "decoder memory limit";
    case LZMA_OPTIONS_ERROR:
        return "unsupported LZMA options";
    default:
        return "malformed: LZMA data";
    }
}

// Method 14: a version (2 bytes), the properties' size (2 bytes, 5), the
// properties as an .lzma file starts with them, then the raw stream; flag
// bit 1 says an end marker closes it, else the stated size does. The
// decoder is given the header of an .lzma file made of these.
ZipMethodResult DecodeLzma(std::uint16_t flags, std::uint64_t size, std::string_view data, MemberBuffer& out,
                           const DecodeContext& context) {
    ZipMethodResult result;
    // Four bytes of version and size plus five of properties make 9. The length is tested first so
    // that data[2] and data[3] exist; the size is little-endian, 5 being stored as 05 00.
    if (data.size() < 9 || static_cast<unsigned char>(data[2]) != 5 || data[3] != 0) {
        result.problem = data.size() < 9 ? kCut : "malformed: LZMA header";
        return result;
    }
    std::array<char, 13> header{};
    std::copy_n(data.data() + 4, 5, header.begin());
    // The .lzma header holds a size below 256 GiB, or "unknown".
    const bool endMarker = (flags & 0x2) != 0;
    const std::uint64_t stated = endMarker || size >= (1ull << 38) ? UINT64_MAX : size;
    // Little-endian: a size of 300 (0x12C) becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<char>(stated >> (8 * i));
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&stream, kXzMemoryLimit) != LZMA_OK) {
        result.problem = "out of memory";
        return result;
    }
    // The built header and the member's data lie in different memory, so one stream takes them in
    // two runs. The first can already fail, for instance when the properties ask for a dictionary
    // beyond the memory limit; the second must then not run.
    lzma_ret status = RunLzma(stream, std::string_view(header.data(), header.size()), LZMA_RUN, out, context, result);
    if (status == LZMA_OK && !result.stopped) status = RunLzma(stream, data.substr(9), LZMA_FINISH, out, context, result);
    lzma_end(&stream);
    if (!result.stopped && !out.Full()) result.problem = LzmaProblem(status);
    return result;
}

ZipMethodResult DecodeXz(std::string_view data, MemberBuffer& out, const DecodeContext& context) {
    ZipMethodResult result;
    lzma_stream stream = LZMA_STREAM_INIT;
    // With LZMA_CONCATENATED, LZMA_STREAM_END comes only once LZMA_FINISH has said that no input
    // follows, hence the action passed below.
    if (lzma_stream_decoder(&stream, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) {
        result.problem = "out of memory";
        return result;
    }
    const lzma_ret status = RunLzma(stream, data, LZMA_FINISH, out, context, result);
    lzma_end(&stream);
    if (!result.stopped && !out.Full()) {
        result.problem = LzmaProblem(status);
        // LzmaProblem's remaining texts speak of LZMA, so they are replaced; truncation and memory
        // failures keep theirs.
        if (result.problem != nullptr && status != LZMA_BUF_ERROR && status != LZMA_MEMLIMIT_ERROR &&
            status != LZMA_MEM_ERROR)
            result.problem = "malformed: xz data";
    }
    return result;
}
#endif

#if HALVO_HAVE_ZSTD
// Frames may follow one another; a window beyond 2^27 bytes (128 MiB, far
// past what encoders choose by default) is refused rather than allocated.
ZipMethodResult DecodeZstd(std::string_view data, MemberBuffer& out, const DecodeContext& context) {
    ZipMethodResult result;
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder == nullptr) {
        result.problem = "out of memory";
        return result;
    }
    ZSTD_DCtx_setParameter(decoder, ZSTD_d_windowLogMax, 27);
    std::array<char, kChunkBytes> chunk;
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    // Being nonzero, it also makes empty `data` enter the loop and end as cut short.
    std::size_t status = 1;  // no frame ended yet
    while (!out.Full()) {
        // Both tests are needed: status 0 with input left means another frame follows, and input
        // used up with a nonzero status may leave output to flush.
        if (input.pos >= input.size && status == 0) break;
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        const std::size_t before = input.pos;
        status = ZSTD_decompressStream(decoder, &output, &input);
        if (ZSTD_isError(status)) {
            const auto code = ZSTD_getErrorCode(status);
            result.problem = code == ZSTD_error_frameParameter_windowTooLarge || code == ZSTD_error_memory_allocation
                                 ? "decoder memory limit"
                                 : "malformed: zstd data";
            break;
        }
        out.CountInput(input.pos - before);
        out.Append(std::string_view(chunk.data(), output.pos));
        if (StopRequested(context)) {
            result.stopped = true;
            break;
        }
        // All input used, the frame not ended and nothing more flushed out.
        if (input.pos >= input.size && status != 0 && output.pos < output.size) {
            result.problem = kCut;
            break;
        }
    }
    ZSTD_freeDCtx(decoder);
    return result;
}
#endif

}  // namespace

bool ZipMethodDecodable(std::uint16_t method) {
    switch (method) {
    case kZipMethodBzip2:
        return HALVO_HAVE_BZIP2 != 0;
    case kZipMethodLzma:
    case kZipMethodXz:
        return HALVO_HAVE_LZMA != 0;
    case kZipMethodZstd:
        return HALVO_HAVE_ZSTD != 0;
    default:
        return false;
    }
}

ZipMethodResult DecodeZipMethod([[maybe_unused]] std::uint16_t method, [[maybe_unused]] std::uint16_t flags,
                                [[maybe_unused]] std::uint64_t size, [[maybe_unused]] std::string_view data,
                                [[maybe_unused]] MemberBuffer& out, [[maybe_unused]] const DecodeContext& context) {
    // These cases must match ZipMethodDecodable; a method whose library is not built in falls to
    // the default.
    switch (method) {
#if HALVO_HAVE_BZIP2
    case kZipMethodBzip2:
        return DecodeBzip2(data, out, context);
#endif
#if HALVO_HAVE_LZMA
    case kZipMethodLzma:
        return DecodeLzma(flags, size, data, out, context);
    case kZipMethodXz:
        return DecodeXz(data, out, context);
#endif
#if HALVO_HAVE_ZSTD
    case kZipMethodZstd:
        return DecodeZstd(data, out, context);
#endif
    default:
        break;
    }
    ZipMethodResult result;
    result.problem = "unsupported compression method";
    return result;
}

}  // namespace Halvo::Detection::Content
