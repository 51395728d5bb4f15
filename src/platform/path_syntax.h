// The forms of engine paths that every OS's path layer tells apart. Internal
// to the platform layer.
#ifndef HALVO_PLATFORM_PATH_SYNTAX_H_
#define HALVO_PLATFORM_PATH_SYNTAX_H_

#include <string_view>

namespace Halvo::Platform::PathSyntax {

inline bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

inline bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A NUL or a surrogate without its other half: such text names no file.
inline bool HasLoneSurrogateOrNul(std::u16string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t u = s[i];
        if (u == 0) return true;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return true;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// "\\.\" (either separator): a pipe or a device.
inline bool StartsWithDevicePrefix(std::u16string_view p) {
    return p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'.' && IsSep(p[3]);
}

}  // namespace Halvo::Platform::PathSyntax

#endif  // HALVO_PLATFORM_PATH_SYNTAX_H_
