/*
 * Walks a name byte by byte and copies only printable ASCII and well-formed UTF-8 sequences,
 * writing one "?" for each byte it can't accept, so the result is never longer than the input.
 */
#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {

std::string DisplayName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto lead = static_cast<unsigned char>(name[i]);
        if (lead < 0x80) {
            out.push_back(lead < 0x20 || lead == 0x7f ? '?' : static_cast<char>(lead));
            ++i;
            continue;
        }
        // The length of a well-formed sequence, and the range its second
        // byte must fall in (no overlong forms, no surrogates).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead == 0xE0) length = 3, low = 0xA0;
        else if (lead == 0xED) length = 3, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
        else if (lead == 0xF0) length = 4, low = 0x90;
        else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
        else if (lead == 0xF4) length = 4, high = 0x8F;
        // A sequence that would run past the end of the name fails here, before its missing bytes
        // are read.
        bool valid = length != 0 && i + length <= name.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(name[i + k]);
            valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (valid) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            out.push_back('?');
            ++i;
        }
    }
    return out;
}

}  // namespace Halvo::Detection::Content
