// The client end of message-mode named pipes: connect, send one request,
// receive one whole answer, and believe only a server of one's own.
#include "platform/pipe_client.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/pipe_io.h"
#include "platform/testing.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>

#include <mutex>

namespace Halvo::Platform {
namespace {

// Connects to a named pipe, checks who owns it, and then exchanges whole messages over the one
// handle kept in Impl. Connect has to succeed before Send or Receive, which otherwise return
// not_connected. It also leaves its timeout behind for Send, while Receive is given its own. Both
// transfers use the same Overlapped, so they must not run at the same time. The suffix for tests
// has its own mutex and is added to the name by ResolvePipe.
std::mutex& SuffixLock() {
    static std::mutex lock;
    return lock;
}

std::u16string& Suffix() {
    static std::u16string suffix;
    return suffix;
}

}  // namespace

void TestHooks::SetPipeNameSuffix(std::u16string_view suffix) {
    std::lock_guard guard(SuffixLock());
    Suffix().assign(suffix);
}

std::u16string Win32::PipeNameSuffix() {
    std::lock_guard guard(SuffixLock());
    return Suffix();
}

using namespace Win32;

struct MessagePipeClient::Impl {
    Handle pipe;
    Overlapped io;
    // Set by Connect; zero or less lets Send wait without a deadline.
    std::chrono::milliseconds sendTimeout{0};
};

MessagePipeClient::MessagePipeClient() : impl_(std::make_unique<Impl>()) {}

MessagePipeClient::~MessagePipeClient() = default;

namespace {

std::error_code CheckServer(HANDLE pipe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) return Win32::ErrorCode(rc);
    // The owner points into the descriptor, so it has to be judged before the descriptor is freed.
    const bool trusted = IsTrustedOwner(owner);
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
            // The handle moves into impl_ only after this check and the mode change, so a failure
            // in either leaves the client unconnected and nothing can be sent.
            if (auto ec = CheckServer(pipe.Get())) return ec;
            // A client's handle starts in byte mode. ReadWhole needs message mode, where
            // ERROR_MORE_DATA tells a partial message from a finished one.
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
        // Zero must not reach WaitNamedPipeW, which takes it as the server's default wait. MsUntil
        // gives at most 60,000, so a 90-second timeout is waited out over several rounds.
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
    // The deadline starts anew with each send; time spent in Connect does not count against it.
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
