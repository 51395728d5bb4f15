// The server end of message-mode named pipes, on CreateNamedPipeW.
//
// The server has one pipe instance, opened for overlapped I/O so that every
// wait can also watch the wake event and a deadline. Only SYSTEM, the
// Administrators and the server's own user may open it, and remote clients
// are rejected. Which server owns a name is decided by a named mutex held
// for the server's life, since not every system enforces
// FILE_FLAG_FIRST_PIPE_INSTANCE.
#include "platform/message_pipe.h"
#include "platform/pipe_client.h"
#include "platform/text.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/pipe_io.h"
#include "platform/win32/windows_api.h"

#include <sddl.h>

namespace Halvo::Platform {
namespace {

using namespace Win32;

// Bounds the send of a response to a client that does not read, and the
// wait for it to read what was sent before the connection is dropped.
constexpr DWORD kSendTimeoutMs = 5000;
constexpr DWORD kOutBufferBytes = 64 * 1024;
constexpr DWORD kInBufferBytes = 4096;

// Owned by the process's user, with a protected DACL ("D:P"): full access
// for SYSTEM, the Administrators and that user, nobody else. The owner is
// set as well, since clients tell by it whether the server is theirs (by
// default it would be whatever the token names, on some systems a group).
std::optional<std::wstring> PipeSecurity() { return PrivateSddl(L"GA"); }

// The object name under which the owner of pipe `pipe` holds its mutex.
std::wstring OwnerMutexName(const std::wstring& pipe) {
    std::wstring name = L"Global\\HalvoPipeOwner.";
    for (wchar_t c : pipe.substr(kPipePrefix.size())) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
        name.push_back(c == L'\\' ? L'_' : c);
    }
    return name;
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
    const SecurityDescriptor security(*sddl);
    if (security.Get() == nullptr) return LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};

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
    // runs on a thread of its own and is cut short after a few seconds by
    // the disconnect itself. Wake does not cut it short: a server being
    // stopped still hands over the answer it sent (with nothing unread, the
    // flush ends at once).
    const HANDLE pipe = impl_->pipe.Get();
    Handle flusher(::CreateThread(nullptr, 64 * 1024, FlushPipe, pipe, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (flusher) ::WaitForSingleObject(flusher.Get(), kSendTimeoutMs);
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
std::string MessagePipeServer::ListenErrorText(std::u16string_view name, std::error_code ec) {
    const std::string pipe = Utf16ToUtf8(name);
    if (ec == std::errc::invalid_argument) return "the pipe name " + pipe + " is not a pipe name";
    if (ec == std::errc::permission_denied)
        return "the pipe " + pipe + " belongs to another user, and this one may not serve it";
    return ec.message() + " (the pipe " + pipe + ")";
}

}  // namespace Halvo::Platform
