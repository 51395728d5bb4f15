// Message-mode named pipes on CreateNamedPipeW.
//
// The server has one pipe instance, opened for overlapped I/O so that every
// wait can also watch the wake event and a deadline. Only SYSTEM, the
// Administrators and the server's own user may open it, and remote clients
// are rejected. Which server owns a name is decided by a named mutex held
// for the server's life, since not every system enforces
// FILE_FLAG_FIRST_PIPE_INSTANCE.
#include "platform/message_pipe.h"
#include "platform/pipe_client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>
#include <sddl.h>

namespace Halvo::Platform {
namespace {

using Clock = std::chrono::steady_clock;
using Win32::Handle;
using Win32::LastError;

// Bounds the send of a response to a client that does not read, and the
// wait for it to read what was sent before the connection is dropped.
constexpr DWORD kSendTimeoutMs = 5000;
constexpr DWORD kOutBufferBytes = 64 * 1024;
constexpr DWORD kInBufferBytes = 4096;

constexpr std::u16string_view kPipePrefix = u"\\\\.\\pipe\\";

// The pipe's system name, or invalid_argument when `name` is no pipe name.
std::error_code ResolvePipe(std::u16string_view name, std::wstring& out) {
    const auto native = ToNative(name);
    if (!native) return std::make_error_code(std::errc::invalid_argument);
    const std::u16string text = Win32::FromWide(native->native());
    if (text.size() <= kPipePrefix.size() || text.compare(0, 4, kPipePrefix.substr(0, 4)) != 0)
        return std::make_error_code(std::errc::invalid_argument);
    std::u16string prefix = text.substr(0, kPipePrefix.size());
    for (char16_t& c : prefix)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (prefix != kPipePrefix) return std::make_error_code(std::errc::invalid_argument);
    if (text.size() - kPipePrefix.size() > 256) return std::make_error_code(std::errc::filename_too_long);
    out = native->native();
    return {};
}

// Owned by the process's user, with a protected DACL ("D:P"): full access
// for SYSTEM, the Administrators and that user, nobody else.
std::optional<std::wstring> PipeSecurity() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    Handle owned(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &sid)) return std::nullopt;
    // The owner is set as well, to the user himself, since clients tell
    // by it whether the server is theirs (by default it would be whatever
    // the token names, on some systems a group).
    std::wstring sddl = L"O:";
    sddl += sid;
    sddl += L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;";
    sddl += sid;
    sddl += L")";
    ::LocalFree(sid);
    return sddl;
}

struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~SecurityDescriptor() {
        if (descriptor != nullptr) ::LocalFree(descriptor);
    }
};

// The object name under which the owner of pipe `pipe` holds its mutex.
std::wstring OwnerMutexName(const std::wstring& pipe) {
    std::wstring name = L"Global\\HalvoPipeOwner.";
    for (wchar_t c : pipe.substr(kPipePrefix.size())) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        name.push_back(c == L'\\' ? L'_' : c);
    }
    return name;
}

DWORD MsUntil(std::optional<Clock::time_point> deadline) {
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
Wait Finish(HANDLE h, OVERLAPPED& ov, HANDLE wake, std::optional<Clock::time_point> deadline, DWORD& bytes,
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
std::error_code WriteWhole(HANDLE h, Overlapped& io, HANDLE wake, std::optional<Clock::time_point> deadline,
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
std::error_code ReadWhole(HANDLE h, Overlapped& io, HANDLE wake, std::optional<Clock::time_point> deadline,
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

}  // namespace

struct MessagePipeServer::Impl {
    Handle wake;   // manual reset; set from Wake until ClearWake
    Handle owner;  // the mutex that gives this server the name
    Handle pipe;   // the one instance
    bool connected = false;
    Overlapped io;
    std::wstring name;
};

MessagePipeServer::MessagePipeServer() : impl_(std::make_unique<Impl>()) {
    impl_->wake.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl_->wake) throw std::system_error(LastError(), "CreateEvent");
}

MessagePipeServer::~MessagePipeServer() { Close(); }

bool MessagePipeServer::IsListening() const { return static_cast<bool>(impl_->pipe); }

std::error_code MessagePipeServer::Listen(std::u16string_view name) {
    if (impl_->pipe) return {};
    std::wstring pipeName;
    if (auto ec = ResolvePipe(name, pipeName)) return ec;

    const auto sddl = PipeSecurity();
    if (!sddl) return LastError();
    SecurityDescriptor security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                                &security.descriptor, nullptr))
        return LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.descriptor, FALSE};

    if (!impl_->owner) {
        // The mutex exists as long as a server that took the name lives.
        Handle owner(::CreateMutexW(&attributes, FALSE, OwnerMutexName(pipeName).c_str()));
        const DWORD error = ::GetLastError();
        if (!owner) {
            if (error == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::device_or_resource_busy);
            return Win32::ErrorCode(error);
        }
        if (error == ERROR_ALREADY_EXISTS) return std::make_error_code(std::errc::device_or_resource_busy);
        impl_->owner = std::move(owner);
    }

    Handle pipe(::CreateNamedPipeW(pipeName.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   1, kOutBufferBytes, kInBufferBytes, 0, &attributes));
    if (!pipe) {
        const DWORD error = ::GetLastError();
        // Someone else has an instance under the name.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
            return std::make_error_code(std::errc::device_or_resource_busy);
        return Win32::ErrorCode(error);
    }
    impl_->pipe = std::move(pipe);
    impl_->name = std::move(pipeName);
    return {};
}

std::error_code MessagePipeServer::WaitForClient() {
    Disconnect();
    for (;;) {
        if (!impl_->pipe) return std::make_error_code(std::errc::not_connected);
        OVERLAPPED& ov = impl_->io.Fresh();
        if (::ConnectNamedPipe(impl_->pipe.Get(), &ov)) {
            impl_->connected = true;
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            impl_->connected = true;
            return {};
        }
        if (error == ERROR_NO_DATA) {
            // A client came and went before it was seen.
            ::DisconnectNamedPipe(impl_->pipe.Get());
            continue;
        }
        if (error != ERROR_IO_PENDING) return Win32::ErrorCode(error);
        DWORD bytes = 0;
        std::error_code ec;
        switch (Finish(impl_->pipe.Get(), ov, impl_->wake.Get(), std::nullopt, bytes, ec)) {
            case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
            case Wait::kTimedOut: continue;
            case Wait::kFailed:
                if (ec == std::errc::connection_aborted) {
                    ::DisconnectNamedPipe(impl_->pipe.Get());
                    continue;
                }
                return ec;
            case Wait::kDone: break;
        }
        impl_->connected = true;
        return {};
    }
}

std::error_code MessagePipeServer::ReadMessage(std::span<char> buffer, std::size_t& length,
                                               std::chrono::milliseconds timeout) {
    length = 0;
    if (!impl_->connected) return std::make_error_code(std::errc::not_connected);
    const HANDLE pipe = impl_->pipe.Get();
    const auto deadline = Clock::now() + timeout;
    // A read of no bytes finishes when a message has arrived (with "more
    // data" for any message that is not empty) and takes nothing from it;
    // then the message's length is looked at before anything is read.
    for (;;) {
        OVERLAPPED& ov = impl_->io.Fresh();
        char none = 0;
        DWORD bytes = 0;
        std::error_code ec;
        if (!::ReadFile(pipe, &none, 0, nullptr, &ov)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return Win32::ErrorCode(error);
        }
        switch (Finish(pipe, ov, impl_->wake.Get(), deadline, bytes, ec)) {
            case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
            case Wait::kTimedOut: return std::make_error_code(std::errc::timed_out);
            case Wait::kFailed: return ec;
            case Wait::kDone: break;
        }
        DWORD available = 0;
        DWORD leftInMessage = 0;
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, &leftInMessage)) return LastError();
        if (available == 0) {
            // An empty message was taken by the zero-byte read itself.
            if (!ec) return {};
            continue;
        }
        if (leftInMessage > buffer.size()) return std::make_error_code(std::errc::message_size);
        OVERLAPPED& readOv = impl_->io.Fresh();
        if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &readOv) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return LastError();
        switch (Finish(pipe, readOv, impl_->wake.Get(), deadline, bytes, ec)) {
            case Wait::kWoken: return std::make_error_code(std::errc::operation_canceled);
            case Wait::kTimedOut: return std::make_error_code(std::errc::timed_out);
            case Wait::kFailed: return ec;
            case Wait::kDone: break;
        }
        if (ec) return ec;
        length = bytes;
        return {};
    }
}

std::error_code MessagePipeServer::WriteMessage(std::string_view message) {
    if (!impl_->connected) return std::make_error_code(std::errc::not_connected);
    return WriteWhole(impl_->pipe.Get(), impl_->io, nullptr,
                      Clock::now() + std::chrono::milliseconds(kSendTimeoutMs), message);
}

namespace {

DWORD WINAPI FlushPipe(LPVOID pipe) {
    ::FlushFileBuffers(static_cast<HANDLE>(pipe));
    return 0;
}

}  // namespace

void MessagePipeServer::Disconnect() {
    if (!impl_->connected) return;
    impl_->connected = false;
    // Disconnecting drops what the client has not read yet, so first wait
    // until it has read everything. That wait is the client's to end, so it
    // runs on a thread of its own and is cut short after a few seconds (or
    // when woken) by the disconnect itself.
    const HANDLE pipe = impl_->pipe.Get();
    Handle flusher(::CreateThread(nullptr, 64 * 1024, FlushPipe, pipe, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (flusher) {
        HANDLE handles[2] = {flusher.Get(), impl_->wake.Get()};
        ::WaitForMultipleObjects(2, handles, FALSE, kSendTimeoutMs);
    }
    ::DisconnectNamedPipe(pipe);
    if (flusher && ::WaitForSingleObject(flusher.Get(), kSendTimeoutMs) != WAIT_OBJECT_0) {
        // The flush did not end with the connection; it must not outlive
        // the handle it uses.
        ::CancelSynchronousIo(flusher.Get());
        ::WaitForSingleObject(flusher.Get(), INFINITE);
    }
}

void MessagePipeServer::Close() {
    Disconnect();
    impl_->pipe.Reset();
    impl_->name.clear();
    impl_->owner.Reset();
}

bool MessagePipeServer::Pause(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    for (;;) {
        const DWORD rc = ::WaitForSingleObject(impl_->wake.Get(), MsUntil(deadline));
        if (rc == WAIT_OBJECT_0) return true;
        if (rc != WAIT_TIMEOUT || Clock::now() >= deadline) return false;
    }
}

void MessagePipeServer::Wake() { ::SetEvent(impl_->wake.Get()); }

void MessagePipeServer::ClearWake() { ::ResetEvent(impl_->wake.Get()); }

struct MessagePipeClient::Impl {
    Handle pipe;
    Overlapped io;
    std::chrono::milliseconds sendTimeout{0};
};

MessagePipeClient::MessagePipeClient() : impl_(std::make_unique<Impl>()) {}

MessagePipeClient::~MessagePipeClient() = default;

namespace {

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// Whoever created the pipe under the name answers in the server's place, so
// only a pipe owned by this process's user, by SYSTEM or by the
// Administrators (what only an elevated administrator creates) is believed.
std::error_code CheckServer(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return Win32::ErrorCode(rc);
    bool trusted = owner != nullptr && (SidIs(owner, WinLocalSystemSid) || SidIs(owner, WinBuiltinAdministratorsSid));
    if (!trusted && owner != nullptr) {
        HANDLE token = nullptr;
        if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            Handle owned(token);
            DWORD size = 0;
            ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            std::vector<BYTE> buffer(size);
            if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
                trusted = ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid) != 0;
        }
    }
    ::LocalFree(descriptor);
    return trusted ? std::error_code() : std::make_error_code(std::errc::operation_not_permitted);
}

}  // namespace

std::error_code MessagePipeClient::Connect(std::u16string_view name, std::chrono::milliseconds timeout) {
    Close();
    std::wstring pipeName;
    if (auto ec = ResolvePipe(name, pipeName)) return ec;
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    for (;;) {
        // Identification only: the server may learn who the client is, but
        // not act as it.
        Handle pipe(::CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                  nullptr));
        if (pipe) {
            if (auto ec = CheckServer(pipe.Get())) return ec;
            DWORD mode = PIPE_READMODE_MESSAGE;
            if (!::SetNamedPipeHandleState(pipe.Get(), &mode, nullptr, nullptr)) return LastError();
            impl_->pipe = std::move(pipe);
            impl_->sendTimeout = timeout;
            return {};
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY) return Win32::ErrorCode(error);
        // The one instance serves another client; wait for it to come free.
        const DWORD ms = deadline ? MsUntil(deadline) : 60'000;
        if (ms == 0) return std::make_error_code(std::errc::timed_out);
        if (!::WaitNamedPipeW(pipeName.c_str(), ms)) {
            if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::make_error_code(std::errc::no_such_file_or_directory);
            // Timed out, or the instance was taken again at once.
            ::Sleep(1);
        }
    }
}

std::error_code MessagePipeClient::Send(std::string_view message) {
    if (!impl_->pipe) return std::make_error_code(std::errc::not_connected);
    std::optional<Clock::time_point> deadline;
    if (impl_->sendTimeout.count() > 0) deadline = Clock::now() + impl_->sendTimeout;
    return WriteWhole(impl_->pipe.Get(), impl_->io, nullptr, deadline, message);
}

std::error_code MessagePipeClient::Receive(std::string& message, std::chrono::milliseconds timeout) {
    message.clear();
    if (!impl_->pipe) return std::make_error_code(std::errc::not_connected);
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    return ReadWhole(impl_->pipe.Get(), impl_->io, nullptr, deadline, message);
}

void MessagePipeClient::Close() { impl_->pipe.Reset(); }

}  // namespace Halvo::Platform
