/*
 * Runs zlib's inflate in a loop over input held in memory, with the output kept in a DecodeBuffer
 * that grows as needed. Before each step Inflate checks the stop request, the size limit and the
 * compression ratio. A caller may append several streams to one buffer: the limits count from the
 * buffer's size at entry, and the consumed count tells where the data after the stream begins.
 */
#include "detection/content/inflate.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <zlib.h>

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kOutputPiece = 256 * 1024;
// zlib counts the available input in a uInt, commonly 32 bits wide, so longer input is fed in
// pieces.
constexpr std::size_t kInputPiece = std::size_t{1} << 30;

// Ends the z_stream whatever way the decode leaves.
struct StreamGuard {
    z_stream* stream;
    ~StreamGuard() { inflateEnd(stream); }
};

}  // namespace

void DecodeBuffer::Free::operator()(char* p) const { std::free(p); }

char* DecodeBuffer::Room(std::size_t more, std::size_t limit) {
    if (capacity_ - size_ < more) {
        std::size_t want = size_ + more;
        // Doubling saves a copy on later calls but must stay within `limit`. With 512 KiB full and
        // 256 KiB more wanted, 768 KiB are needed and 1 MiB is taken if the limit allows it.
        if (capacity_ * 2 > want && capacity_ * 2 <= limit) want = capacity_ * 2;
        // On success the old block is no longer ours, so `data_` must let go of it without freeing
        // it. On failure it stays with `data_`.
        char* grown = static_cast<char*>(std::realloc(data_.get(), want));
        if (grown == nullptr) throw std::bad_alloc();
        (void)data_.release();
        data_.reset(grown);
        capacity_ = want;
    }
    return data_.get() + size_;
}

void DecodeBuffer::Release() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

InflateResult Inflate(std::string_view input, int windowBits, DecodeBuffer& out,
                      const DecodeContext& context) {
    InflateResult result;
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) throw std::bad_alloc();
    StreamGuard guard{&stream};
    const std::size_t start = out.Size();
    const std::uint64_t limit = context.maxMemberBytes;
    std::size_t fed = 0;
    for (;;) {
        if (context.stopRequested && context.stopRequested()) {
            result.end = InflateEnd::Stopped;
            break;
        }
        const std::uint64_t produced = out.Size() - start;
        if (produced >= limit) {
            result.end = InflateEnd::SizeLimit;
            break;
        }
        const std::uint64_t consumed = stream.total_in;
        // Whole-number division: a ratio of 100.9 counts as 100 and does not pass a limit of 100.
        // A limit of 0 turns the check off.
        if (context.maxCompressionRatio != 0 && produced > DecodeContext::kRatioFloorBytes &&
            produced / std::max<std::uint64_t>(consumed, 1) > context.maxCompressionRatio) {
            result.end = InflateEnd::RatioLimit;
            break;
        }
        if (stream.avail_in == 0 && fed < input.size()) {
            const std::size_t piece = std::min(input.size() - fed, kInputPiece);
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + fed));
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        // Never 0, as the size test above leaves room for at least one byte.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputPiece, limit - produced));
        char* room = out.Room(want, static_cast<std::size_t>(std::min<std::uint64_t>(limit + start, SIZE_MAX)));
        stream.next_out = reinterpret_cast<Bytef*>(room);
        stream.avail_out = static_cast<uInt>(want);
        const int rc = inflate(&stream, Z_NO_FLUSH);
        // Counted before the result is looked at, so that bytes decoded ahead of an error are
        // kept.
        out.Grow(want - stream.avail_out);
        if (rc == Z_STREAM_END) {
            result.end = InflateEnd::Done;
            break;
        }
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR) {
            result.end = InflateEnd::Corrupt;
            break;
        }
        if (rc == Z_BUF_ERROR && stream.avail_in == 0 && fed >= input.size()) {
            result.end = InflateEnd::Cut;
            break;
        }
        // Room left in the output with no input left means that inflate wanted more. With the room
        // full it may still hold output, so the loop goes on.
        if (stream.avail_in == 0 && fed >= input.size() && stream.avail_out != 0) {
            result.end = InflateEnd::Cut;
            break;
        }
    }
    result.consumed = stream.total_in;
    return result;
}

const char* InflateEndReason(InflateEnd end) {
    switch (end) {
        case InflateEnd::Done: return nullptr;
        case InflateEnd::Cut: return "cut short";
        case InflateEnd::Corrupt: return "malformed: bad compressed data";
        case InflateEnd::SizeLimit: return "decoded size limit";
        case InflateEnd::RatioLimit: return "compression ratio limit";
        case InflateEnd::Stopped: return nullptr;
    }
    return nullptr;
}

}  // namespace Halvo::Detection::Content
