// Telling the names of files apart from names of devices, and files from
// one another.
#ifndef HALVO_PLATFORM_WIN32_FILE_NAMES_H_
#define HALVO_PLATFORM_WIN32_FILE_NAMES_H_

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform::Win32 {

inline wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

inline bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with an extension or trailing
// spaces), which name devices in every folder; "CONIN$" and "CONOUT$".
inline bool IsReservedDeviceName(std::wstring_view component) {
    const size_t dot = component.find(L'.');
    std::wstring_view base = component.substr(0, dot);
    while (!base.empty() && (base.back() == L' ' || base.back() == L':')) base.remove_suffix(1);
    std::wstring upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
    if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" ||
        upper == L"CONIN$" || upper == L"CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) &&
           upper[3] >= L'1' && upper[3] <= L'9';
}

// Names that lead outside the file systems: "\\.\...", "\\?\" followed by
// anything but a drive or UNC path, and reserved device names.
inline bool IsDeviceName(const std::wstring& path) {
    if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == L'.' || path[2] == L'?') &&
        IsSep(path[3])) {
        const std::wstring_view rest = std::wstring_view(path).substr(4);
        if (path[2] == L'.') return true;
        const bool drive = rest.size() >= 3 && rest[1] == L':' && IsSep(rest[2]);
        const bool unc = rest.size() >= 4 && Upper(rest[0]) == L'U' && Upper(rest[1]) == L'N' &&
                         Upper(rest[2]) == L'C' && IsSep(rest[3]);
        if (!drive && !unc) return true;
    }
    size_t start = path.find_last_of(L"\\/");
    start = start == std::wstring::npos ? 0 : start + 1;
    std::wstring_view last = std::wstring_view(path).substr(start);
    if (last.size() >= 2 && last[1] == L':' && start == 0) last.remove_prefix(2);  // "C:NUL"
    return IsReservedDeviceName(last);
}

// Both handles name the same file.
inline bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_FILE_NAMES_H_
