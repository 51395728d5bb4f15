// Windows error codes as std::error_code: the system's own text, and the
// std::errc conditions the engine tests.
#include "platform/text.h"
#include "platform/win32/windows_api.h"

#include <cstdio>
#include <string>

namespace Halvo::Platform::Win32 {
namespace {

// A Windows code inside an HRESULT of the Win32 facility (0x8007xxxx).
DWORD Unwrapped(DWORD error) {
    // 0x80070005 becomes 5, access denied; 0x80004005 belongs to another facility and stays whole.
    return (error & 0xFFFF0000u) == 0x80070000u ? (error & 0xFFFFu) : error;
}

class WindowsErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        // Codes travel as int; the cast back restores an HRESULT with its top bit set, which is
        // negative as an int.
        const DWORD error = static_cast<DWORD>(code);
        wchar_t* buffer = nullptr;
        // With ALLOCATE_BUFFER the system stores its own buffer's address through the pointer, to
        // be released with LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
        // arguments are supplied for them.
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
        if (buffer != nullptr) ::LocalFree(buffer);
        // The system's texts end with a full stop and CR LF; they are used
        // inside sentences of the engine's own.
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                                 text.back() == L'\t' || text.back() == L'.'))
            text.pop_back();
        char number[32];
        // Codes above 0xFFFF are shown in hex, as HRESULTs usually are, and others in decimal: 5
        // gives "Access is denied (error 5)" on an English system, 0x80070005 keeps its full form.
        if (error > 0xFFFFu)
            std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(error));
        else
            std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(error));
        if (text.empty()) return std::string("Windows error ") + number;
        return Utf16ToUtf8(FromWide(text)) + " (error " + number + ")";
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        // This makes comparisons such as ec == std::errc::permission_denied work for Windows
        // codes. A code without a counterpart becomes a condition of this category and matches no
        // std::errc value.
        if (const auto condition = GenericCondition(static_cast<DWORD>(code))) return std::make_error_condition(*condition);
        return {code, *this};
    }
};

}  // namespace

const std::error_category& WindowsCategory() {
    // Error categories are compared by address, so all codes must share this one instance.
    static const WindowsErrorCategory category;
    return category;
}

std::optional<std::errc> GenericCondition(DWORD error) {
    // Wrapped and plain codes take the same path: 0x80070020 is reduced to 32, a sharing
    // violation, and gives device_or_resource_busy.
    switch (Unwrapped(error)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        // A missing service is treated like a missing file, so one test covers both.
        case ERROR_SERVICE_DOES_NOT_EXIST: return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return std::errc::permission_denied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return std::errc::file_exists;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_PIPE_BUSY: return std::errc::device_or_resource_busy;
        case ERROR_DIRECTORY: return std::errc::not_a_directory;
        case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_BAD_PATHNAME: return std::errc::invalid_argument;
        case ERROR_FILENAME_EXCED_RANGE: return std::errc::filename_too_long;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return std::errc::not_enough_memory;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
        case ERROR_WRITE_PROTECT: return std::errc::read_only_file_system;
        case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
        // The different ways a pipe reports that its other end has gone share one condition.
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return std::errc::connection_aborted;
        // The message was longer than the buffer given for it.
        case ERROR_MORE_DATA: return std::errc::message_size;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT: return std::errc::timed_out;
        case ERROR_OPERATION_ABORTED: return std::errc::operation_canceled;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED: return std::errc::operation_not_supported;
        // No near match is invented; default_error_condition then keeps the Windows code itself.
        default: return std::nullopt;
    }
}

}  // namespace Halvo::Platform::Win32
