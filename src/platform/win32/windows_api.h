// The one door to <windows.h> for this platform's sources: the macros that
// would rename the platform layer's own functions are removed, and Windows
// error codes become std::error_code here (their category in error_text.cpp).
#ifndef HALVO_PLATFORM_WIN32_WINDOWS_API_H_
#define HALVO_PLATFORM_WIN32_WINDOWS_API_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// <windows.h> maps these to their W forms; the platform layer has functions
// of the same names.
#undef GetFileAttributes
#undef SetFileAttributes
#undef ERROR
#undef DEBUG

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/win32/file_calls.h"

namespace Halvo::Platform::Win32 {

// Windows error codes keep their code in this category: their text is the
// system's own message (FormatMessageW, in the user's language where the
// system has it, else US English) followed by the code, as "Access is denied
// (error 5)"; the conditions the engine tests (missing, denied, exists,
// busy...) compare equal to std::errc. HRESULTs that carry a Windows code
// read as that code. The one instance is in error_text.cpp.
const std::error_category& WindowsCategory();

// The std::errc condition a Windows code stands for, where the engine tests
// one; nullopt for the others.
std::optional<std::errc> GenericCondition(DWORD error);

// `error` as an error code of WindowsCategory (empty for ERROR_SUCCESS).
inline std::error_code ErrorCode(DWORD error) {
    if (error == ERROR_SUCCESS) return {};
    return {static_cast<int>(error), WindowsCategory()};
}

// The error of the call that just failed on this thread.
inline std::error_code LastError() { return ErrorCode(::GetLastError()); }

// One owned handle, closed exactly once. Both the null and the invalid
// value mean "none".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { Reset(); }
    Handle(Handle&& other) noexcept : h_(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            Reset();
            h_ = other.Release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE Get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE Release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void Reset(HANDLE h = nullptr) {
        if (*this) ::CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Writes all of `bytes` to `file`, in pieces a single WriteFile takes. A
// write that takes nothing without failing is a full disk.
inline std::error_code WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!Calls::WriteFile(file, bytes.data(), piece, &written, nullptr)) return LastError();
        if (written == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(written);
    }
    return {};
}

// Wide text as the system's wide strings (both are UTF-16 here).
inline std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string FromWide(std::wstring_view text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_WINDOWS_API_H_
