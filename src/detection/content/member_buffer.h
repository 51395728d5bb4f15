// The decoded bytes of one member, held to the limits of a decode: at most
// DecodeContext::maxMemberBytes, and no more than the compression ratio
// allows past its floor. A format appends to it as it decodes and hands it
// over with DeliverMember, which reports a limit that cut it.
#ifndef HALVO_DETECTION_CONTENT_MEMBER_BUFFER_H_
#define HALVO_DETECTION_CONTENT_MEMBER_BUFFER_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "detection/content/content_format.h"

namespace Halvo::Detection::Content {

class MemberBuffer {
public:
    // `ratioChecked`: the member is compressed, so the ratio limit applies to
    // it against the input bytes given with CountInput.
    MemberBuffer(const DecodeContext& context, bool ratioChecked)
        : maxBytes_(context.maxMemberBytes), maxRatio_(ratioChecked ? context.maxCompressionRatio : 0) {}

    // Appends what fits; false once a limit is reached (what did not fit is
    // dropped, and the decoder should stop feeding this member).
    bool Append(std::string_view bytes) {
        if (limit_ != nullptr) return false;
        std::uint64_t room = maxBytes_ - std::min<std::uint64_t>(maxBytes_, bytes_.size());
        const char* limit = "decoded size limit";
        if (maxRatio_ != 0) {
            const std::uint64_t allowed = std::max<std::uint64_t>(DecodeContext::kRatioFloorBytes,
                                                                  SaturatingProduct(inputBytes_, maxRatio_));
            const std::uint64_t ratioRoom = allowed - std::min<std::uint64_t>(allowed, bytes_.size());
            if (ratioRoom < room) {
                room = ratioRoom;
                limit = "compression ratio limit";
            }
        }
        if (bytes.size() > room) {
            bytes_.append(bytes.substr(0, static_cast<std::size_t>(room)));
            limit_ = limit;
            return false;
        }
        bytes_.append(bytes);
        return true;
    }
    bool Append(char byte) { return Append(std::string_view(&byte, 1)); }

    // Counts compressed bytes consumed, for the ratio limit.
    void CountInput(std::uint64_t count) { inputBytes_ += count; }

    bool Full() const { return limit_ != nullptr; }
    // The reason a limit cut the member, or nullptr.
    const char* LimitReason() const { return limit_; }
    const std::string& Bytes() const { return bytes_; }
    std::size_t Size() const { return bytes_.size(); }
    void Clear() {
        bytes_.clear();
        limit_ = nullptr;
        inputBytes_ = 0;
    }

private:
    static std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
        if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
        return a * b;
    }

    std::uint64_t maxBytes_;
    std::uint64_t maxRatio_;
    std::uint64_t inputBytes_ = 0;
    const char* limit_ = nullptr;
    std::string bytes_;
};

// True when the core asks the decode to end.
inline bool StopRequested(const DecodeContext& context) {
    return context.stopRequested && context.stopRequested();
}

// A member's name as a container states it, made fit to show: bytes that
// are not valid UTF-8, and control characters, become "?".
std::string DisplayName(std::string_view name);

inline void ReportPartial(DecodeContext& context, std::string_view name, std::string_view reason) {
    if (context.partial) context.partial(DisplayName(name), reason);
}

// Hands `bytes` to the core as the member `name`, after reporting the limit
// that cut it, if one did. False: the decode must end now.
inline bool DeliverMember(DecodeContext& context, std::string_view name, const MemberBuffer& buffer) {
    if (buffer.LimitReason() != nullptr) ReportPartial(context, name, buffer.LimitReason());
    return !context.member || context.member(DisplayName(name), buffer.Bytes());
}

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_MEMBER_BUFFER_H_
