// The forms of engine paths that every OS's path layer tells apart. Internal
// to the platform layer.
#ifndef HALVO_PLATFORM_PATH_SYNTAX_H_
#define HALVO_PLATFORM_PATH_SYNTAX_H_

#include <optional>
#include <string>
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

// The long-path prefix "\\?\" (backslashes only, as the system reads it).
inline bool HasLongPrefix(std::u16string_view p) { return p.substr(0, 4) == u"\\\\?\\"; }

// A path with the long-path prefix in its usual form: "\\?\C:\x" is
// "C:\x", "\\?\UNC\server\share\x" is "\\server\share\x" (which the
// path layers do not take); nullopt for any other form after the prefix
// (volume names, "\\?\GLOBALROOT\...").
inline std::optional<std::u16string> WithoutLongPrefix(std::u16string_view p) {
    if (!HasLongPrefix(p)) return std::nullopt;
    const std::u16string_view rest = p.substr(4);
    if (rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == u':' && rest[2] == u'\\')
        return std::u16string(rest);
    if (rest.size() >= 4 && (rest[0] == u'U' || rest[0] == u'u') && (rest[1] == u'N' || rest[1] == u'n') &&
        (rest[2] == u'C' || rest[2] == u'c') && rest[3] == u'\\')
        return u"\\\\" + std::u16string(rest.substr(4));
    return std::nullopt;
}

// "\\.\" (either separator): a pipe or a device.
inline bool StartsWithDevicePrefix(std::u16string_view p) {
    return p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'.' && IsSep(p[3]);
}

// A pipe path "\\.\pipe\NAME" (`pipe` set, `word` the "pipe" as spelled,
// any case) or a device path "\\.\NAME", split; nullopt for any other path
// and for a NAME that is empty or holds a separator: each names one object.
struct DevicePath {
    bool pipe = false;
    std::u16string_view word;
    std::u16string_view name;
};

inline std::optional<DevicePath> SplitDevicePath(std::u16string_view path) {
    if (!StartsWithDevicePrefix(path)) return std::nullopt;
    const std::u16string_view rest = path.substr(4);
    constexpr std::u16string_view kPipe = u"pipe";
    DevicePath out;
    out.name = rest;
    if (rest.size() > kPipe.size() && IsSep(rest[kPipe.size()])) {
        bool isPipe = true;
        for (size_t i = 0; i < kPipe.size(); ++i) {
            char16_t c = rest[i];
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != kPipe[i]) isPipe = false;
        }
        if (isPipe) {
            out.pipe = true;
            out.word = rest.substr(0, kPipe.size());
            out.name = rest.substr(kPipe.size() + 1);
        }
    }
    if (out.name.empty()) return std::nullopt;
    for (char16_t c : out.name)
        if (IsSep(c)) return std::nullopt;
    return out;
}

}  // namespace Halvo::Platform::PathSyntax

#endif  // HALVO_PLATFORM_PATH_SYNTAX_H_
