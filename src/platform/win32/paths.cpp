// Windows half of the path layer: Windows paths are this machine's own, so
// a wide path only has to be checked and handed to the system as it is.
#include "platform/paths.h"

#include <system_error>
#include <vector>

#include "platform/path_syntax.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using namespace PathSyntax;

// The components of `relative` with "." dropped and ".." applied, never
// going above the start.
std::vector<std::u16string_view> Components(std::u16string_view relative) {
    std::vector<std::u16string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i < relative.size() && !IsSep(relative[i])) continue;
        const std::u16string_view part = relative.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == u".") continue;
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    return parts;
}

std::filesystem::path Join(std::u16string base, std::u16string_view relative) {
    for (const std::u16string_view part : Components(relative)) {
        if (!base.empty() && !IsSep(base.back())) base.push_back(u'\\');
        base.append(part);
    }
    return std::filesystem::path(Win32::Wide(base));
}

}  // namespace

std::filesystem::path DriveFolder(char letter) {
    const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
    return std::filesystem::path(std::wstring{static_cast<wchar_t>(upper), L':', L'\\'});
}

// A drive is the machine's own: there is nothing to create, only to find.
std::error_code CheckDriveFolder(char letter) {
    std::error_code ec;
    const auto status = std::filesystem::status(DriveFolder(letter), ec);
    if (status.type() == std::filesystem::file_type::not_found)
        return std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return ec;
    if (status.type() != std::filesystem::file_type::directory)
        return std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::filesystem::path PipeFolder() { return std::filesystem::path(L"\\\\.\\pipe"); }

std::filesystem::path DeviceFolder() { return std::filesystem::path(L"\\\\."); }

// The file system matches names ignoring case itself.
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path& base,
                                             std::u16string_view relative) {
    return Join(Win32::FromWide(base.native()), relative);
}

std::optional<std::filesystem::path> ToNative(std::u16string_view path) {
    if (HasLoneSurrogateOrNul(path)) return std::nullopt;
    if (HasLongPrefix(path)) {
        // "\\?\C:\..." and "\\?\UNC\server\share\..." are their usual forms.
        const auto usual = WithoutLongPrefix(path);
        return usual ? ToNative(*usual) : std::nullopt;
    }

    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
        if (path.size() == 2 || !IsSep(path[2])) return std::nullopt;  // X:relative
        return Join(std::u16string{path[0], u':', u'\\'}, path.substr(3));
    }
    if (StartsWithDevicePrefix(path)) {
        // "\\.\pipe\NAME" and "\\.\NAME" name one object each; they stay as
        // they are, with "\" separators.
        const auto device = SplitDevicePath(path);
        if (!device) return std::nullopt;
        std::u16string out = u"\\\\.\\";
        if (device->pipe) out.append(device->word).push_back(u'\\');
        out.append(device->name);
        return std::filesystem::path(Win32::Wide(out));
    }
    if (!IsNativePath(path)) return std::nullopt;  // \\server\share, \rooted
    return std::filesystem::path(Win32::Wide(path));
}

std::u16string NativeToWide(const std::filesystem::path& native) {
    return Win32::FromWide(native.native());
}

}  // namespace Halvo::Platform
