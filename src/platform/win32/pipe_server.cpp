// The server end of message-mode named pipes, on CreateNamedPipeW.
//
// The server has an instance of the pipe per client waiting for its request
// (up to kMaxWaitingClients, WaitForRequest), all opened for overlapped I/O so
// that every wait can also watch the wake event and the deadlines;
// WaitForClient and ReadMessage take one client at a time on the first. Only SYSTEM, the
// Administrators and the server's own user may open it, and remote clients
// are rejected. Which server owns a name is decided by a named mutex held
// for the server's life, since not every system enforces
// FILE_FLAG_FIRST_PIPE_INSTANCE.
#include "platform/pipe_server.h"
#include "platform/pipe_client.h"
#include "platform/text.h"

#include "platform/access_rules.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/pipe_io.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>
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
// A mandatory label at the server's own integrity ("no write up") keeps
// processes of the same user at a lower integrity (a non-elevated process
// beside an elevated server) from opening it.
std::optional<std::wstring> PipeSecurity() {
    const auto user = SidText(UserSid(ProcessUser()));
    if (!user) return std::nullopt;
    HANDLE token = nullptr;
    std::optional<DWORD> integrity;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        const Handle owned(token);
        integrity = TokenIntegrity(token);
    }
    if (!integrity) return PrivateSddl(L"GA");
    return PipeSecurityDescriptor(*user, *integrity);
}

// The rights of `token`, or nullopt when they cannot be read.
std::optional<TokenRights> RightsOf(HANDLE token) {
    const auto integrity = TokenIntegrity(token);
    const auto administrator = TokenIsAdministrator(token);
    if (!integrity || !administrator) return std::nullopt;
    return TokenRights{*integrity, *administrator};
}

// Wide text as UTF-8 (units that pair with nothing written as they are).
std::string WideToUtf8(const std::wstring& text) {
    return Utf16UnitsToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// "HOST\name" of `sid`, else its SID text, else "?".
std::string AccountName(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return WideToUtf8(std::wstring(domain) + L"\\" + name);
    if (const auto text = SidText(sid)) return WideToUtf8(*text);
    return "?";
}

// Who serves the pipe `pipeName` as far as a client can tell: its process
// and the pipe's owner.
std::string DescribeHolder(const std::wstring& pipeName) {
    Handle client(::CreateFileW(pipeName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!client) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND)
            return "no pipe, but another process holds the name's lock";
        if (error == ERROR_PIPE_BUSY) return "a server whose one instance is busy";
        return "a server this process may not open (" + Win32::ErrorCode(error).message() + ")";
    }
    std::string out;
    ULONG pid = 0;
    if (::GetNamedPipeServerProcessId(client.Get(), &pid) && pid != 0) out = "process " + std::to_string(pid);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(client.Get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) == ERROR_SUCCESS) {
        out += (out.empty() ? "a pipe of user " : " of user ") + AccountName(owner);
        ::LocalFree(descriptor);
    }
    return out.empty() ? "a server that does not say who it is" : out;
}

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

// Instances of the pipe: one per client waiting for its request, and the one
// of the client being answered.
constexpr DWORD kMaxInstances = static_cast<DWORD>(MessagePipeServer::kMaxWaitingClients) + 1;

namespace {

DWORD WINAPI FlushPipe(LPVOID pipe) {
    ::FlushFileBuffers(static_cast<HANDLE>(pipe));
    return 0;
}

// A thread that waits until the client of `pipe` has read all that was sent
// to it (DisconnectNamedPipe cuts it short); empty when none can be started.
Handle StartFlush(HANDLE pipe) {
    return Handle(::CreateThread(nullptr, 64 * 1024, FlushPipe, pipe, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
}

}  // namespace

struct MessagePipeServer::Impl {
    // An instance waiting for a client (kConnecting) or for its client's
    // request (kReading), with the operation that is pending on it.
    struct Waiting {
        enum class State { kIdle, kConnecting, kReading };
        Handle pipe;
        Overlapped io;
        State state = State::kIdle;
        OVERLAPPED* op = nullptr;      // pending, until its result is taken
        Clock::time_point deadline{};  // kReading: when the client's time is up
        std::vector<char> data;        // kReading: what the read takes the request into
    };

    Handle wake;   // manual reset; set from Wake until ClearWake
    Handle owner;  // the mutex that gives this server the name
    Handle pipe;   // the instance of the connected client (first: the first instance)
    bool connected = false;
    Overlapped io;
    std::wstring name;
    std::wstring sddl;   // the security every instance is made with
    std::string holder;  // who held the name when Listen found it busy
    std::vector<std::unique_ptr<Waiting>> waiting;
    // Instances of clients answered, kept connected until they have read
    // their answers (the flusher ends) or `until`; then they wait anew.
    struct Draining {
        Handle pipe;
        Handle flusher;
        Clock::time_point until;
    };
    std::vector<Draining> draining;

    // Ends the drain of `d`: its client has read all, or its time is up.
    static void EndDrain(Draining& d) {
        ::DisconnectNamedPipe(d.pipe.Get());
        if (::WaitForSingleObject(d.flusher.Get(), kSendTimeoutMs) != WAIT_OBJECT_0) {
            // The flush did not end with the connection; it must not
            // outlive the handle it uses.
            ::CancelSynchronousIo(d.flusher.Get());
            ::WaitForSingleObject(d.flusher.Get(), INFINITE);
        }
    }

    // A further instance of the pipe; empty when the system refuses one.
    Handle NewInstance() {
        const SecurityDescriptor security(sddl);
        if (security.Get() == nullptr) return {};
        SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};
        return Handle(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                             PIPE_REJECT_REMOTE_CLIENTS,
                                         kMaxInstances, kOutBufferBytes, kInBufferBytes, 0, &attributes));
    }

    // Ends what is pending on `w` and lets its client go: it is idle again.
    static void Retire(Waiting& w) {
        if (w.op != nullptr) {
            ::CancelIoEx(w.pipe.Get(), w.op);
            DWORD bytes = 0;
            ::GetOverlappedResult(w.pipe.Get(), w.op, &bytes, TRUE);
            w.op = nullptr;
        }
        ::DisconnectNamedPipe(w.pipe.Get());
        w.state = Waiting::State::kIdle;
    }

    // Starts the read of the client's request, of at most `size` bytes (a
    // longer one finishes with ERROR_MORE_DATA).
    static void StartRead(Waiting& w, Clock::time_point deadline, std::size_t size) {
        w.state = Waiting::State::kReading;
        w.deadline = deadline;
        w.data.resize(std::max<std::size_t>(size, 1));
        OVERLAPPED& ov = w.io.Fresh();
        if (!::ReadFile(w.pipe.Get(), w.data.data(), static_cast<DWORD>(size), nullptr, &ov)) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) {
                Retire(w);
                return;
            }
        }
        // Finished at once or not, its event tells.
        w.op = &ov;
    }

    // Waits for a client on an idle instance.
    static void StartConnect(Waiting& w, std::chrono::milliseconds timeout, std::size_t size) {
        for (int tries = 0; tries < 2; ++tries) {
            OVERLAPPED& ov = w.io.Fresh();
            if (::ConnectNamedPipe(w.pipe.Get(), &ov)) {
                StartRead(w, Clock::now() + timeout, size);
                return;
            }
            const DWORD error = ::GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                StartRead(w, Clock::now() + timeout, size);
                return;
            }
            if (error == ERROR_IO_PENDING) {
                w.state = Waiting::State::kConnecting;
                w.op = &ov;
                return;
            }
            // ERROR_NO_DATA: a client came and went before it was seen.
            ::DisconnectNamedPipe(w.pipe.Get());
        }
    }
};

MessagePipeServer::MessagePipeServer() : impl_(std::make_unique<Impl>()) {
    impl_->wake.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl_->wake) throw std::system_error(LastError(), "CreateEvent");
}

MessagePipeServer::~MessagePipeServer() { Close(); }

bool MessagePipeServer::IsListening() const { return impl_->pipe || !impl_->waiting.empty(); }

std::error_code MessagePipeServer::Listen(std::u16string_view name) {
    if (impl_->pipe) return {};
    std::wstring pipeName;
    if (auto ec = ResolvePipe(name, pipeName)) return ec;

    const auto sddl = PipeSecurity();
    if (!sddl) return LastError();
    const SecurityDescriptor security(*sddl);
    if (security.Get() == nullptr) return LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};

    // Who holds the name is looked at once while it stays taken: the look
    // connects to the holder's pipe, which is not to be done every second.
    const auto busy = [&] {
        if (impl_->holder.empty()) impl_->holder = DescribeHolder(pipeName);
        return std::make_error_code(std::errc::device_or_resource_busy);
    };
    if (!impl_->owner) {
        // The mutex exists as long as a server that took the name lives.
        Handle owner(::CreateMutexW(&attributes, FALSE, OwnerMutexName(pipeName).c_str()));
        const DWORD error = ::GetLastError();
        if (!owner) {
            if (error == ERROR_ACCESS_DENIED) return busy();
            return Win32::ErrorCode(error);
        }
        if (error == ERROR_ALREADY_EXISTS) return busy();
        impl_->owner = std::move(owner);
    }

    Handle pipe(::CreateNamedPipeW(pipeName.c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                       PIPE_REJECT_REMOTE_CLIENTS,
                                   kMaxInstances, kOutBufferBytes, kInBufferBytes, 0, &attributes));
    if (!pipe) {
        const DWORD error = ::GetLastError();
        // Someone else has an instance under the name.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) return busy();
        return Win32::ErrorCode(error);
    }
    impl_->pipe = std::move(pipe);
    impl_->name = std::move(pipeName);
    impl_->sddl = *sddl;
    impl_->holder.clear();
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

// Each waiting client has an instance of its own, with a read of its request
// pending; one more instance waits for the next client while there is room.
std::error_code MessagePipeServer::WaitForRequest(std::span<char> buffer, std::size_t& length,
                                                  std::chrono::milliseconds timeout) {
    using State = Impl::Waiting::State;
    length = 0;
    // The client last answered reads its answer while others are served.
    if (impl_->connected) {
        impl_->connected = false;
        Handle flusher = StartFlush(impl_->pipe.Get());
        if (flusher)
            impl_->draining.push_back({std::move(impl_->pipe), std::move(flusher),
                                       Clock::now() + std::chrono::milliseconds(kSendTimeoutMs)});
        else
            ::DisconnectNamedPipe(impl_->pipe.Get());
    }
    auto& waiting = impl_->waiting;
    auto& draining = impl_->draining;
    std::vector<HANDLE> events;
    std::vector<Impl::Waiting*> whose;
    for (;;) {
        // The instance of the client last served waits for the next one.
        if (impl_->pipe && !impl_->connected) {
            auto w = std::make_unique<Impl::Waiting>();
            w->pipe = std::move(impl_->pipe);
            waiting.push_back(std::move(w));
        }
        const Clock::time_point now = Clock::now();
        for (auto it = draining.begin(); it != draining.end();) {
            if (it->until > now && ::WaitForSingleObject(it->flusher.Get(), 0) != WAIT_OBJECT_0) {
                ++it;
                continue;
            }
            Impl::EndDrain(*it);
            auto w = std::make_unique<Impl::Waiting>();
            w->pipe = std::move(it->pipe);
            waiting.push_back(std::move(w));
            it = draining.erase(it);
        }
        if (waiting.empty() && draining.empty()) return std::make_error_code(std::errc::not_connected);
        bool listening = false;
        for (auto& w : waiting) {
            if (w->state == State::kReading && w->op != nullptr && w->deadline <= now) Impl::Retire(*w);
            if (w->state == State::kIdle) Impl::StartConnect(*w, timeout, buffer.size());
            listening = listening || w->state == State::kConnecting;
        }
        // A new instance may find a client there already: then one more.
        while (!listening && waiting.size() + draining.size() < kMaxInstances) {
            auto w = std::make_unique<Impl::Waiting>();
            w->pipe = impl_->NewInstance();
            if (!w->pipe) break;
            Impl::StartConnect(*w, timeout, buffer.size());
            listening = w->state == State::kConnecting;
            waiting.push_back(std::move(w));
        }
        events.assign(1, impl_->wake.Get());
        whose.assign(1, nullptr);
        std::optional<Clock::time_point> deadline;
        for (auto& w : waiting) {
            if (w->op == nullptr) continue;
            events.push_back(w->op->hEvent);
            whose.push_back(w.get());
            if (w->state == State::kReading && (!deadline || w->deadline < *deadline)) deadline = w->deadline;
        }
        for (const Impl::Draining& d : draining) {
            events.push_back(d.flusher.Get());
            whose.push_back(nullptr);
            if (!deadline || d.until < *deadline) deadline = d.until;
        }
        const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                                  MsUntil(deadline));
        if (rc == WAIT_OBJECT_0) return std::make_error_code(std::errc::operation_canceled);
        if (rc == WAIT_TIMEOUT) continue;
        if (rc <= WAIT_OBJECT_0 || rc >= WAIT_OBJECT_0 + events.size()) return LastError();
        if (whose[rc - WAIT_OBJECT_0] == nullptr) continue;  // a drain ended: taken at the top
        Impl::Waiting& w = *whose[rc - WAIT_OBJECT_0];
        DWORD bytes = 0;
        const BOOL ok = ::GetOverlappedResult(w.pipe.Get(), w.op, &bytes, FALSE);
        const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
        if (!ok && error == ERROR_IO_INCOMPLETE) continue;
        w.op = nullptr;
        if (w.state == State::kConnecting) {
            if (ok || error == ERROR_PIPE_CONNECTED)
                Impl::StartRead(w, Clock::now() + timeout, buffer.size());
            else
                Impl::Retire(w);
            continue;
        }
        // The read finished: the request came whole, or was longer than
        // the buffer, or the client went.
        if (!ok || bytes > buffer.size()) {
            Impl::Retire(w);  // gone, or too long: dropped unanswered
            continue;
        }
        std::copy_n(w.data.data(), bytes, buffer.data());
        length = bytes;
        impl_->pipe = std::move(w.pipe);
        impl_->connected = true;
        std::erase_if(waiting, [&w](const std::unique_ptr<Impl::Waiting>& p) { return p.get() == &w; });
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

// Acts as the pipe's client on this thread while it lives.
class Impersonation {
public:
    explicit Impersonation(HANDLE pipe) : active_(::ImpersonateNamedPipeClient(pipe) != 0) {
        if (!active_) error_ = LastError();
    }
    ~Impersonation() {
        // Going on as the client would lend the server's thread the
        // client's rights, or keep the client's for the server's work.
        if (active_ && !::RevertToSelf()) std::terminate();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    bool Active() const { return active_; }
    std::error_code Error() const { return error_; }

private:
    bool active_;
    std::error_code error_;
};

// The connected client's token: the one impersonation gives, else its
// process's (Wine impersonates without a token of the client's).
Handle ClientToken(HANDLE pipe) {
    {
        const Impersonation as(pipe);
        HANDLE token = nullptr;
        if (as.Active() && ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE, TRUE, &token))
            return Handle(token);
    }
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) return {};
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE token = nullptr;
    if (!process || !::OpenProcessToken(process.Get(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) return {};
    return Handle(token);
}

}  // namespace

std::optional<std::string> MessagePipeServer::ClientLacksServerRights() {
    if (!impl_->connected) return "no client is connected";
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own))
        return "the server cannot read its own token: " + LastError().message();
    const Handle ownToken(own);
    const auto server = RightsOf(own);
    if (!server) return "the server cannot read its own token's rights";
    const Handle token = ClientToken(impl_->pipe.Get());
    if (!token) return "the client's token cannot be read";
    const auto client = RightsOf(token.Get());
    if (!client) return "the client's token cannot be read";
    return RightsShortfall(*server, *client);
}

std::optional<std::string> MessagePipeServer::ClientCannotWrite(const std::filesystem::path& file, bool replace) {
    if (!impl_->connected) return "no client is connected";
    const Impersonation as(impl_->pipe.Get());
    if (!as.Active()) return "the server cannot act as the client: " + as.Error().message();
    const DWORD attributes = ::GetFileAttributesW(Win32::Win32Path(file).c_str());
    const bool replacing = replace && attributes != INVALID_FILE_ATTRIBUTES;
    const std::filesystem::path target = replacing ? file : file.parent_path();
    Handle opened(::CreateFileW(Win32::Win32Path(target).c_str(), replacing ? (GENERIC_WRITE | DELETE) : FILE_ADD_FILE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened)
        return "the client may not " + std::string(replacing ? "replace " : "create files in ") +
               WideToUtf8(target.wstring()) + ": " + LastError().message();
    return std::nullopt;
}

std::error_code MessagePipeServer::ActAsClient() {
    if (!impl_->connected) return std::make_error_code(std::errc::not_connected);
    if (!::ImpersonateNamedPipeClient(impl_->pipe.Get())) return LastError();
    return {};
}

void MessagePipeServer::StopActingAsClient() {
    // Going on as the client would keep the client's rights for the
    // server's own work.
    if (!::RevertToSelf()) std::terminate();
}

std::string MessagePipeServer::NameHolder() const { return impl_->holder; }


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
    Handle flusher = StartFlush(pipe);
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
    // Those answered before still get the time to read their answers.
    for (Impl::Draining& d : impl_->draining) {
        ::WaitForSingleObject(d.flusher.Get(), MsUntil(d.until));
        Impl::EndDrain(d);
    }
    impl_->draining.clear();
    for (auto& w : impl_->waiting) Impl::Retire(*w);
    impl_->waiting.clear();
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
