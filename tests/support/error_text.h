// The text an error reaches users with, as the platform gives it: on Windows
// the system's own message for the Windows error that stands for the
// condition, with its code ("Access is denied (error 5)"); elsewhere the C
// library's ("Permission denied").
#ifndef HALVO_TESTS_SUPPORT_ERROR_TEXT_H_
#define HALVO_TESTS_SUPPORT_ERROR_TEXT_H_

#include <string>
#include <system_error>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/text.h"
#endif

namespace Halvo::Testing {

#if defined(_WIN32)
// FormatMessageW's text for `error`, without its full stop and CR LF.
inline std::string SystemErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", buffer != nullptr ? n : 0);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return Platform::Utf16ToUtf8(std::u16string(text.begin(), text.end())) + " (error " + std::to_string(error) + ")";
}
#endif

// The text of the error the engine meets for `condition`: on Windows that of
// the Windows error a failing file call gives for it.
inline std::string ErrorText(std::errc condition) {
#if defined(_WIN32)
    switch (condition) {
        case std::errc::no_such_file_or_directory: return SystemErrorText(ERROR_FILE_NOT_FOUND);
        case std::errc::permission_denied: return SystemErrorText(ERROR_ACCESS_DENIED);
        case std::errc::device_or_resource_busy: return SystemErrorText(ERROR_SHARING_VIOLATION);
        case std::errc::no_space_on_device: return SystemErrorText(ERROR_DISK_FULL);
        case std::errc::read_only_file_system: return SystemErrorText(ERROR_WRITE_PROTECT);
        default: break;
    }
#endif
    return std::make_error_code(condition).message();
}

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_ERROR_TEXT_H_
