// Known folders from the shell, the temporary folder from GetTempPathW.
#include "platform/known_folders.h"

#include "platform/testing.h"
#include "platform/win32/windows_api.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <mutex>

namespace Halvo::Platform {
namespace {

std::optional<std::u16string> KnownFolder(REFKNOWNFOLDERID id, std::error_code& ec) {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::u16string> out;
    if (FAILED(hr)) {
        // Most of the shell's failures are system errors in an HRESULT.
        ec = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? Win32::ErrorCode(static_cast<DWORD>(HRESULT_CODE(hr)))
                                                    : Win32::ErrorCode(static_cast<DWORD>(hr));
    } else if (path == nullptr || *path == L'\0') {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        out = Win32::FromWide(path);
        ec.clear();
    }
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

void TestHooks::SetKnownFolderBase(std::u16string_view base) {
    std::lock_guard guard(TestBaseLock());
    TestBase().assign(base);
    while (!TestBase().empty() && (TestBase().back() == u'\\' || TestBase().back() == u'/'))
        TestBase().pop_back();
}

std::u16string CommonAppData() {
    if (auto folder = BelowTestBase(u"\\ProgramData")) return std::move(*folder);
    std::error_code ec;
    if (auto folder = KnownFolder(FOLDERID_ProgramData, ec)) return std::move(*folder);
    // The shell has the folder at this place unless told otherwise.
    return u"C:\\ProgramData";
}

std::optional<std::u16string> LocalAppData(std::error_code& ec) {
    if (auto folder = BelowTestBase(u"\\AppData\\Local")) {
        ec.clear();
        return folder;
    }
    return KnownFolder(FOLDERID_LocalAppData, ec);
}

std::optional<std::u16string> TempPath(std::error_code& ec) {
    ec.clear();
    if (auto folder = BelowTestBase(u"\\AppData\\Local\\Temp\\")) return folder;
    // MAX_PATH + 1 units is the documented maximum of GetTempPathW.
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
    if (n == 0) {
        ec = Win32::LastError();
        return std::nullopt;
    }
    // On success the count leaves out the terminator; when the buffer is too small it is the size
    // needed, and the buffer holds no usable path.
    if (n >= std::size(buffer)) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return std::nullopt;
    }
    std::u16string path = Win32::FromWide(std::wstring_view(buffer, n));
    // The path has at least one unit here, since zero returned above, so back() is valid.
    if (path.back() != u'\\') path.push_back(u'\\');
    return path;
}

}  // namespace Halvo::Platform
