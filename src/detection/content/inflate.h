// Deflate streams (zip members, gzip, zlib-wrapped streams) decoded with
// zlib's inflate into a buffer that the content layer's limits bound.
#ifndef HALVO_DETECTION_CONTENT_INFLATE_H_
#define HALVO_DETECTION_CONTENT_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

// A growable byte buffer whose allocation is exactly what it was asked to
// hold (a std::string may double past a limit).
class DecodeBuffer {
public:
    DecodeBuffer() = default;
    DecodeBuffer(const DecodeBuffer&) = delete;
    DecodeBuffer& operator=(const DecodeBuffer&) = delete;

    std::string_view View() const { return {data_.get(), size_}; }
    std::size_t Size() const { return size_; }
    void Clear() { size_ = 0; }
    // Room for at least `more` bytes past Size(), allocating no more than
    // Size() + `more`, or twice the capacity when that is smaller than
    // `limit`; throws std::bad_alloc.
    char* Room(std::size_t more, std::size_t limit);
    void Grow(std::size_t added) { size_ += added; }
    // Gives the memory back.
    void Release();

private:
    struct Free {
        void operator()(char* p) const;
    };
    std::unique_ptr<char[], Free> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// How a deflate stream's decoding ended.
enum class InflateEnd {
    Done,        // the stream's end was reached
    Cut,         // the input ended first
    Corrupt,     // the stream is not valid deflate data
    SizeLimit,   // the output reached the member limit
    RatioLimit,  // the output passed the compression ratio limit
    Stopped,     // the core asked the decode to end
};

struct InflateResult {
    InflateEnd end = InflateEnd::Corrupt;
    std::uint64_t consumed = 0;  // input bytes read
};

// Window bits for zlib: raw deflate (zip), gzip framing, zlib framing.
constexpr int kRawDeflate = -15;
constexpr int kZlibDeflate = 15;

// Appends to `out` what `input` decodes to, at most context.maxMemberBytes
// bytes in all, stopping once context.maxCompressionRatio is passed beyond
// kRatioFloorBytes, or when context.stopRequested says so. Throws
// std::bad_alloc.
InflateResult Inflate(std::string_view input, int windowBits, DecodeBuffer& out,
                      const DecodeContext& context);

// The partial reason that matches an end other than Done, or null.
const char* InflateEndReason(InflateEnd end);

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_INFLATE_H_
