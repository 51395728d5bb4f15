// What both ends of the Windows message pipe share: pipe names, and
// overlapped reads and writes that a deadline or a wake event can cut short.
#ifndef HALVO_PLATFORM_WIN32_PIPE_IO_H_
#define HALVO_PLATFORM_WIN32_PIPE_IO_H_

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/win32/security.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform::Win32 {

using Clock = std::chrono::steady_clock;

inline constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// What TestHooks::SetPipeNameSuffix set ("" when nothing), in pipe_client.cpp.
std::u16string PipeNameSuffix();

// The pipe's system name, or invalid_argument when `name` is no pipe name.
inline std::error_code ResolvePipe(std::u16string_view name, std::wstring& out) {
    const auto native = ToNative(name);
    if (!native) return std::make_error_code(std::errc::invalid_argument);
    const std::u16string text = FromWide(native->native());
    if (text.size() <= kPipePrefix.size() || text.compare(0, 4, kPipePrefix.substr(0, 4)) != 0)
        return std::make_error_code(std::errc::invalid_argument);
    std::u16string prefix = text.substr(0, kPipePrefix.size());
    for (char16_t& c : prefix)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (prefix != kPipePrefix) return std::make_error_code(std::errc::invalid_argument);
    if (text.size() - kPipePrefix.size() > 256) return std::make_error_code(std::errc::filename_too_long);
    out = native->native();
    if (const std::u16string suffix = PipeNameSuffix(); !suffix.empty())
        out += L"." + Wide(suffix);
    return {};
}

inline DWORD MsUntil(std::optional<Clock::time_point> deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<long long>(left, 60'000));
}

enum class Wait { kDone, kWoken, kTimedOut, kFailed };

// Waits for the overlapped operation on `h` to finish, or `wake` (when given)
// to be set, or `deadline` to pass. An operation that did not finish is
// cancelled and awaited, so it no longer touches its buffer when this
// returns. `bytes` and `ec` carry the finished operation's result.
inline Wait Finish(HANDLE h, OVERLAPPED& ov, HANDLE wake, std::optional<Clock::time_point> deadline, DWORD& bytes,
            std::error_code& ec) {
    HANDLE handles[2] = {wake, ov.hEvent};
    const DWORD count = wake != nullptr ? 2 : 1;
    HANDLE* first = wake != nullptr ? handles : handles + 1;
    Wait result = Wait::kDone;
    for (;;) {
        const DWORD ms = MsUntil(deadline);
        const DWORD rc = ::WaitForMultipleObjects(count, first, FALSE, ms);
        if (wake != nullptr && rc == WAIT_OBJECT_0) {
            result = Wait::kWoken;
            break;
        }
        if (rc == WAIT_OBJECT_0 + count - 1) break;
        if (rc == WAIT_TIMEOUT) {
            if (deadline && Clock::now() >= *deadline) {
                result = Wait::kTimedOut;
                break;
            }
            continue;
        }
        result = Wait::kFailed;
        ec = LastError();
        break;
    }
    if (result != Wait::kDone) ::CancelIoEx(h, &ov);
    bytes = 0;
    if (::GetOverlappedResult(h, &ov, &bytes, TRUE)) {
        ec.clear();
        // Finished after all, just as the wait ended: keep its result.
        return Wait::kDone;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) {
        // Finished, with more of the same message left to read.
        ec = Win32::ErrorCode(error);
        return Wait::kDone;
    }
    if (result == Wait::kDone) {
        ec = Win32::ErrorCode(error);
        return Wait::kFailed;
    }
    return result;
}

class Overlapped {
public:
    Overlapped() {
        event_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_) throw std::system_error(LastError(), "CreateEvent");
    }
    OVERLAPPED& Fresh() {
        ::ResetEvent(event_.Get());
        ov_ = OVERLAPPED{};
        ov_.hEvent = event_.Get();
        return ov_;
    }

private:
    Handle event_;
    OVERLAPPED ov_{};
};

// Starts an overlapped write of `message` on `h` and sees it through.
inline std::error_code WriteWhole(HANDLE h, Overlapped& io, HANDLE wake, std::optional<Clock::time_point> deadline,
                           std::string_view message) {
    if (message.size() > 0x7FFFFFFF) return std::make_error_code(std::errc::message_size);
    OVERLAPPED& ov = io.Fresh();
    if (!::WriteFile(h, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
        ::GetLastError() != ERROR_IO_PENDING)
        return LastError();
    DWORD bytes = 0;
    std::error_code ec;
    switch (Finish(h, ov, wake, deadline, bytes, ec)) {
        case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
        case Wait::kTimedOut: return std::make_error_code(std::errc::timed_out);
        case Wait::kFailed: return ec;
        case Wait::kDone: break;
    }
    if (ec) return ec;
    if (bytes != message.size()) return std::make_error_code(std::errc::message_size);
    return {};
}

// Reads one whole message of any length from `h` into `message`.
inline std::error_code ReadWhole(HANDLE h, Overlapped& io, HANDLE wake, std::optional<Clock::time_point> deadline,
                          std::string& message) {
    message.clear();
    char chunk[4096];
    for (;;) {
        OVERLAPPED& ov = io.Fresh();
        DWORD bytes = 0;
        std::error_code ec;
        if (!::ReadFile(h, chunk, sizeof chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING &&
            ::GetLastError() != ERROR_MORE_DATA) {
            message.clear();
            return LastError();
        }
        switch (Finish(h, ov, wake, deadline, bytes, ec)) {
            case Wait::kWoken: message.clear(); return std::make_error_code(std::errc::operation_canceled);
            case Wait::kTimedOut: message.clear(); return std::make_error_code(std::errc::timed_out);
            case Wait::kFailed: message.clear(); return ec;
            case Wait::kDone: break;
        }
        message.append(chunk, bytes);
        if (!ec) return {};
        if (ec != std::errc::message_size) {
            message.clear();
            return ec;
        }
        // ERROR_MORE_DATA: the rest of the same message follows.
    }
}

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_PIPE_IO_H_
