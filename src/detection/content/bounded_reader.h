// A read position over bytes that are not trusted: every read is checked
// against what is left, and a read that does not fit fails without moving.
#ifndef HALVO_DETECTION_CONTENT_BOUNDED_READER_H_
#define HALVO_DETECTION_CONTENT_BOUNDED_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Halvo::Detection::Content {

class BoundedReader {
public:
    explicit BoundedReader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t Position() const { return position_; }
    std::size_t Left() const { return bytes_.size() - position_; }
    bool AtEnd() const { return position_ == bytes_.size(); }

    // The next `count` bytes, or nothing (and no move) when fewer are left.
    std::optional<std::string_view> Take(std::size_t count) {
        if (count > Left()) return std::nullopt;
        const auto out = bytes_.substr(position_, count);
        position_ += count;
        return out;
    }
    bool Skip(std::size_t count) { return Take(count).has_value(); }

    std::optional<std::uint8_t> U8() {
        if (Left() < 1) return std::nullopt;
        return static_cast<std::uint8_t>(bytes_[position_++]);
    }
    std::optional<std::uint16_t> U16Le() { return Number<std::uint16_t>(2, false); }
    std::optional<std::uint32_t> U32Le() { return Number<std::uint32_t>(4, false); }
    std::optional<std::uint16_t> U16Be() { return Number<std::uint16_t>(2, true); }
    std::optional<std::uint32_t> U32Be() { return Number<std::uint32_t>(4, true); }

    // The bytes up to the next `delimiter` (which is passed over), or nothing
    // when there is none.
    std::optional<std::string_view> TakeUntil(char delimiter) {
        const auto end = bytes_.find(delimiter, position_);
        if (end == std::string_view::npos) return std::nullopt;
        const auto out = bytes_.substr(position_, end - position_);
        position_ = end + 1;
        return out;
    }

private:
    template <typename T>
    std::optional<T> Number(std::size_t width, bool bigEndian) {
        if (Left() < width) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const auto byte = static_cast<std::uint8_t>(bytes_[position_ + (bigEndian ? i : width - 1 - i)]);
            value = static_cast<T>((value << 8) | byte);
        }
        position_ += width;
        return value;
    }

    std::string_view bytes_;
    std::size_t position_ = 0;
};

// A little-endian 32-bit number at `offset`, which the caller has checked.
inline std::uint32_t LoadU32Le(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[offset + 3])) << 24;
}
inline std::uint16_t LoadU16Le(std::string_view bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[offset]) |
                                      static_cast<std::uint8_t>(bytes[offset + 1]) << 8);
}

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_BOUNDED_READER_H_
