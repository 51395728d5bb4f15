// Known folders from the shell, the temporary folder from GetTempPathW.
#include "platform/known_folders.h"

#include "platform/win32/windows_api.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace Halvo::Platform {
namespace {

std::optional<std::u16string> KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::u16string> out;
    if (SUCCEEDED(hr) && path != nullptr && *path != L'\0') out = Win32::FromWide(path);
    ::CoTaskMemFree(path);
    return out;
}

}  // namespace

std::u16string CommonAppData() {
    if (auto folder = KnownFolder(FOLDERID_ProgramData)) return std::move(*folder);
    // The shell has the folder at this place unless told otherwise.
    return u"C:\\ProgramData";
}

std::optional<std::u16string> LocalAppData() { return KnownFolder(FOLDERID_LocalAppData); }

std::optional<std::u16string> TempPath() {
    // MAX_PATH + 1 units is the documented maximum of GetTempPathW.
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    if (n == 0 || n >= std::size(buffer)) return std::nullopt;
    std::u16string path = Win32::FromWide(std::wstring_view(buffer, n));
    if (path.back() != u'\\') path.push_back(u'\\');
    return path;
}

}  // namespace Halvo::Platform
