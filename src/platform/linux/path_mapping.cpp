// The path layer's Windows path forms, mapped onto the emulated machine's
// folders.
#include "platform/paths.h"

#include "platform/linux/machine.h"
#include "platform/text.h"

namespace Halvo::Platform {
namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// ToNative asks this first, as a NUL would cut the native path short at the system call and a lone
// surrogate has no valid UTF-8 form. A high unit followed by a low one, such as D83D DE00, is
// stepped over as a pair.
bool HasLoneSurrogateOrNul(std::u16string_view s) {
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

bool StartsWithDevicePrefix(std::u16string_view p) {
    return p.size() >= 4 && IsSep(p[0]) && IsSep(p[1]) && p[2] == u'.' && IsSep(p[3]);
}

}  // namespace

// "a/b", "/etc/x" and the empty path are native; "C:x", "//server/x" and "\x" are not.
bool IsNativePath(std::u16string_view path) {
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') return false;
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return false;
    if (!path.empty() && path[0] == u'\\') return false;
    return true;
}

std::optional<std::filesystem::path> ToNative(std::u16string_view path) {
    if (HasLoneSurrogateOrNul(path)) return std::nullopt;

    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
        if (path.size() == 2 || !IsSep(path[2])) return std::nullopt;  // X:relative
        // Dropping the three characters of "C:\" leaves the part below the drive: "C:\a\b" passes
        // on "a\b", and "C:\" an empty string.
        return ResolveCaseInsensitive(DriveFolder(static_cast<char>(path[0])), path.substr(3));
    }
    if (StartsWithDevicePrefix(path)) {
        std::u16string_view rest = path.substr(4);
        constexpr std::u16string_view kPipe = u"pipe";
        // The size test keeps the index in range. "\\.\pipe" without a further separator is
        // therefore a device named "pipe".
        if (rest.size() > kPipe.size() && IsSep(rest[kPipe.size()])) {
            bool isPipe = true;
            for (size_t i = 0; i < kPipe.size(); ++i) {
                char16_t c = rest[i];
                if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
                if (c != kPipe[i]) isPipe = false;
            }
            if (isPipe) {
                std::u16string_view name = rest.substr(kPipe.size() + 1);
                if (name.empty()) return std::nullopt;
                // The name has to be a single component, so "\\.\pipe\a\b" is refused.
                for (char16_t c : name)
                    if (IsSep(c)) return std::nullopt;
                return PipeFolder() / std::filesystem::path(Utf16ToUtf8(name));
            }
        }
        if (rest.empty()) return std::nullopt;
        for (char16_t c : rest)
            if (IsSep(c)) return std::nullopt;
        return DeviceFolder() / std::filesystem::path(Utf16ToUtf8(rest));
    }
    if (!IsNativePath(path)) return std::nullopt;  // \\server\share, \rooted
    return std::filesystem::path(Utf16ToUtf8(path));
}

// The folder's form picks the separator: "C:\a" and "b" give "C:\a\b", "/srv" and "b" give
// "/srv/b". A folder already ending in either slash gets no second one, and an empty folder
// returns the name alone.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string out(folder);
    if (out.empty()) return std::u16string(name);
    const char16_t sep = IsNativePath(folder) ? u'/' : u'\\';
    if (!IsSep(out.back())) out.push_back(sep);
    out.append(name);
    return out;
}

}  // namespace Halvo::Platform
