// OS-independent half of the path layer: the kinds of path and joining.
#include "platform/paths.h"

#include "platform/path_syntax.h"
#include "platform/text.h"

namespace Halvo::Platform {

using namespace PathSyntax;

// A drive prefix ("X:relative" included), two leading separators of either kind or a single
// leading backslash make a path non-native; "/usr" and an empty path are native.
bool IsNativePath(std::u16string_view path) {
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') return false;
    if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return false;
    if (!path.empty() && path[0] == u'\\') return false;
    return true;
}

std::filesystem::path WideToNative(std::u16string_view wide) {
    using Char = std::filesystem::path::value_type;
    // Units of 16 bits are copied unchanged; elsewhere they become UTF-8, where an unpaired
    // surrogate turns into U+FFFD.
    if constexpr (sizeof(Char) == sizeof(char16_t)) {
        return std::filesystem::path(std::basic_string<Char>(wide.begin(), wide.end()));
    } else {
        return std::filesystem::path(Utf16ToUtf8(wide));
    }
}

std::u16string JoinPath(std::u16string_view folder, std::u16string_view name) {
    std::u16string out(folder);
    if (out.empty()) return std::u16string(name);
    // The folder alone picks the separator: "C:" and "a" give "C:\a".
    const char16_t sep = IsNativePath(folder) ? u'/' : u'\\';
    if (!IsSep(out.back())) out.push_back(sep);
    out.append(name);
    return out;
}

std::u16string DisplayPath(std::u16string_view folder, const std::filesystem::path& relative) {
    std::u16string out(folder);
    const char16_t sep = IsNativePath(folder) ? u'/' : u'\\';
    for (const std::filesystem::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (!out.empty() && !IsSep(out.back())) out.push_back(sep);
        out += NativeToWide(part);
    }
    return out;
}

}  // namespace Halvo::Platform
