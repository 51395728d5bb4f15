// Bounded reads of little-endian integers and pieces of a content, for the
// content layer's formats: every read is checked against the bytes given and
// fails rather than read past them.
#ifndef HALVO_DETECTION_CONTENT_BYTES_H_
#define HALVO_DETECTION_CONTENT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Halvo::Detection::Content {

// True and `value` set when `bytes` holds sizeof(T) bytes at `at`.
template <typename T>
bool ReadLe(std::string_view bytes, std::uint64_t at, T& value) {
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
    T out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out = static_cast<T>(out | (static_cast<T>(static_cast<unsigned char>(bytes[at + i])) << (8 * i)));
    value = out;
    return true;
}

// The `length` bytes at `at`, cut to what `bytes` holds (empty when `at` lies
// past its end).
inline std::string_view Slice(std::string_view bytes, std::uint64_t at, std::uint64_t length) {
    if (at >= bytes.size()) return {};
    const std::uint64_t room = bytes.size() - at;
    return bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length < room ? length : room));
}

// Whether `bytes` holds `what` at `at`.
inline bool HasAt(std::string_view bytes, std::uint64_t at, std::string_view what) {
    return at <= bytes.size() && bytes.size() - at >= what.size() &&
           bytes.substr(static_cast<std::size_t>(at), what.size()) == what;
}

}  // namespace Halvo::Detection::Content

#endif  // HALVO_DETECTION_CONTENT_BYTES_H_
