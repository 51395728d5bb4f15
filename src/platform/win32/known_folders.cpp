// Known folders from the shell, the temporary folder from GetTempPathW.
#include "platform/known_folders.h"

#include "platform/win32/windows_api.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <mutex>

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

std::mutex& TestBaseLock() {
    static std::mutex lock;
    return lock;
}

std::u16string& TestBase() {
    static std::u16string base;
    return base;
}

// The folder below the tests' base, when one is set.
std::optional<std::u16string> BelowTestBase(std::u16string_view relative) {
    std::lock_guard guard(TestBaseLock());
    if (TestBase().empty()) return std::nullopt;
    return TestBase() + std::u16string(relative);
}

}  // namespace

void SetKnownFolderBaseForTesting(std::u16string_view base) {
    std::lock_guard guard(TestBaseLock());
    TestBase().assign(base);
    while (!TestBase().empty() && (TestBase().back() == u'\\' || TestBase().back() == u'/'))
        TestBase().pop_back();
}

std::u16string CommonAppData() {
    if (auto folder = BelowTestBase(u"\\ProgramData")) return std::move(*folder);
    if (auto folder = KnownFolder(FOLDERID_ProgramData)) return std::move(*folder);
    // The shell has the folder at this place unless told otherwise.
    return u"C:\\ProgramData";
}

std::optional<std::u16string> LocalAppData() {
    if (auto folder = BelowTestBase(u"\\AppData\\Local")) return folder;
    return KnownFolder(FOLDERID_LocalAppData);
}

std::optional<std::u16string> TempPath() {
    if (auto folder = BelowTestBase(u"\\AppData\\Local\\Temp\\")) return folder;
    // MAX_PATH + 1 units is the documented maximum of GetTempPathW.
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    if (n == 0 || n >= std::size(buffer)) return std::nullopt;
    std::u16string path = Win32::FromWide(std::wstring_view(buffer, n));
    if (path.back() != u'\\') path.push_back(u'\\');
    return path;
}

}  // namespace Halvo::Platform
