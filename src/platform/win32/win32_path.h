// The one place where a native path becomes the text handed to a Win32 file
// call (CreateFileW, FindFirstFileExW, ...). Every such call takes its path
// from Win32Path, so that what long paths need is added here alone.
#ifndef HALVO_PLATFORM_WIN32_WIN32_PATH_H_
#define HALVO_PLATFORM_WIN32_WIN32_PATH_H_

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace Halvo::Platform::Win32 {

// From this length on a path is handed over in its long form: CreateDirectoryW
// takes at most MAX_PATH - 12 characters without it, the other calls
// MAX_PATH - 1.
inline constexpr std::size_t kLongPathFrom = MAX_PATH - 12;

// `native` as a Win32 file call takes it: a path shorter than kLongPathFrom,
// and one the system takes as it is ("\\?\...", "\\.\..."), unchanged;
// a longer one made absolute where it is not, with "/" as "\", "." and ".."
// applied (the long form takes names literally) and "\\?\" put before a
// drive path ("\\?\C:\...") or "\\?\UNC\" in place of the "\\" of a share
// ("\\?\UNC\server\share\..."), so that no call stops at MAX_PATH.
inline std::wstring Win32Path(const std::filesystem::path& native) {
    const std::wstring& text = native.native();
    if (text.size() < kLongPathFrom) return text;
    const auto starts = [](std::wstring_view s, std::wstring_view prefix) { return s.substr(0, prefix.size()) == prefix; };
    if (starts(text, L"\\\\?\\") || starts(text, L"\\\\.\\")) return text;
    std::wstring full = text;
    const bool drive = text.size() >= 3 && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/');
    const bool share = text.size() >= 2 && (text[0] == L'\\' || text[0] == L'/') && (text[1] == L'\\' || text[1] == L'/');
    if (!drive && !share) {
        // Relative to the working folder, or to the current drive's root.
        const DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
        if (size == 0) return text;
        std::vector<wchar_t> buffer(size + 1);
        const DWORD n = ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        if (n == 0 || n >= buffer.size()) return text;
        full.assign(buffer.data(), n);
    }
    std::wstring normal = std::filesystem::path(full).lexically_normal().native();
    for (wchar_t& c : normal)
        if (c == L'/') c = L'\\';
    if (normal.size() >= 2 && normal[1] == L':') return L"\\\\?\\" + normal;
    if (starts(normal, L"\\\\")) return L"\\\\?\\UNC\\" + normal.substr(2);
    return text;
}

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_WIN32_PATH_H_
