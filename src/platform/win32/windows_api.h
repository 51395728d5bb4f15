// The one door to <windows.h> for this platform's sources: the macros that
// would rename the platform layer's own functions are removed, and Windows
// error codes become std::error_code here.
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
#include <string>
#include <string_view>
#include <system_error>

#include "platform/win32/file_calls.h"

namespace Halvo::Platform::Win32 {

// `error` as an error code: the conditions the engine tests (missing,
// denied, exists, busy...) in the generic category, so that they compare
// equal to std::errc and read as on every other system; anything else in
// the system category with the Windows code.
inline std::error_code ErrorCode(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return {};
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PIPE_BUSY:
            return std::make_error_code(std::errc::device_or_resource_busy);
        case ERROR_DIRECTORY:
            return std::make_error_code(std::errc::not_a_directory);
        case ERROR_DIR_NOT_EMPTY:
            return std::make_error_code(std::errc::directory_not_empty);
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_BAD_PATHNAME:
            return std::make_error_code(std::errc::invalid_argument);
        case ERROR_FILENAME_EXCED_RANGE:
            return std::make_error_code(std::errc::filename_too_long);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_WRITE_PROTECT:
            return std::make_error_code(std::errc::read_only_file_system);
        case ERROR_NOT_SAME_DEVICE:
            return std::make_error_code(std::errc::cross_device_link);
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return std::make_error_code(std::errc::connection_aborted);
        case ERROR_MORE_DATA:
            return std::make_error_code(std::errc::message_size);
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
            return std::make_error_code(std::errc::timed_out);
        case ERROR_OPERATION_ABORTED:
            return std::make_error_code(std::errc::operation_canceled);
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return std::make_error_code(std::errc::operation_not_supported);
        default:
            return {static_cast<int>(error), std::system_category()};
    }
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
