// HTTP and HTTPS on WinHTTP, which verifies certificates against the
// system's store and takes the proxy from the system's settings.
#include "platform/http.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/win32/windows_api.h"

#include <winhttp.h>

namespace Halvo::Platform {
namespace {

// Owns one WinHTTP handle, which needs WinHttpCloseHandle rather than CloseHandle. Copying is
// ruled out because two owners would close it twice. In HttpGet the order of declaration matters:
// request, connection and session are closed in reverse.
class Handle {
public:
    explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
    ~Handle() {
        if (handle_ != nullptr) ::WinHttpCloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HINTERNET Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

// The text of a WinHTTP error (its messages live in winhttp.dll), with the
// step that failed.
std::string Failure(const char* step) {
    // Has to come first, as later calls may change the last error. For the same reason Failure
    // must be called right after the step that failed.
    const DWORD error = ::GetLastError();
    std::string text = std::string(step) + " failed";
    if (error == ERROR_WINHTTP_TIMEOUT) return text + ": the operation timed out";
    if (error == ERROR_WINHTTP_CANNOT_CONNECT) return text + ": could not connect to the server";
    if (error == ERROR_WINHTTP_NAME_NOT_RESOLVED) return text + ": the server name could not be resolved";
    if (error == ERROR_WINHTTP_SECURE_FAILURE) return text + ": the server's certificate is not trusted";
    wchar_t* buffer = nullptr;
    // The system allocates the text, so the buffer argument is really a pointer to a pointer, and
    // LocalFree releases it. Inserts are ignored because there are no arguments to fill them with.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                         FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     ::GetModuleHandleW(L"winhttp.dll"), error, 0,
                                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n != 0 && buffer != nullptr) {
        std::u16string message(buffer, buffer + n);
        ::LocalFree(buffer);
        // System messages usually end in a full stop and a line break, which would spoil the text
        // they are put into.
        while (!message.empty() && (message.back() == u'\r' || message.back() == u'\n' || message.back() == u'.'))
            message.pop_back();
        return text + ": " + Utf16ToUtf8(message);
    }
    return text + ": error " + std::to_string(error);
}

// 30 s becomes 30000. A DWORD holds up to 4294967 s this way, and the casts to int in HttpGet
// lower that to 2147483 s.
DWORD Millis(std::chrono::seconds s) { return static_cast<DWORD>(s.count() * 1000); }

}  // namespace

// Fetches one address and hands the body to sink piece by piece. Errors can still turn up after
// pieces have been delivered, so a caller may rely on what it received only once the result has no
// error. An answer other than 200 is returned by its status, with no error text and without
// calling sink.
HttpResult HttpGet(std::string_view url, const HttpOptions& options,
                   const std::function<bool(std::string_view)>& sink) {
    HttpResult result;
    // Refused openly, since ignoring the option would leave the caller believing that its
    // certificates are in use.
    if (!options.caFile.empty()) {
        result.error = "a certificate file of its own is not supported on Windows; add the certificate to "
                       "the Windows certificate store instead";
        return result;
    }
    const std::wstring wideUrl = Win32::Wide(Utf8ToUtf16(url));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for a pointer into wideUrl instead of a copy. The
    // parts are therefore not null-terminated, must be copied by length, and are valid as long as
    // wideUrl is.
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts)) {
        result.error = "not a valid address: " + std::string(url);
        return result;
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The query is split off as extra information and has to be put back: /a?b=1 arrives as /a and
    // ?b=1.
    if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    const std::wstring agent = Win32::Wide(Utf8ToUtf16(options.userAgent));
    // The automatic proxy type needs Windows 8.1; older systems take the
    // configured one.
    HINTERNET opened = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0);
    if (opened == nullptr)
        opened = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
    Handle session(opened);
    if (!session) {
        result.error = Failure("opening the HTTP session");
        return result;
    }
    // Serves twice: as WinHTTP's limit for each send and receive, and as the length of the
    // deadline for the whole body.
    const DWORD total = Millis(options.timeout);
    ::WinHttpSetTimeouts(session.Get(), static_cast<int>(Millis(options.connectTimeout)),
                         static_cast<int>(Millis(options.connectTimeout)), static_cast<int>(total),
                         static_cast<int>(total));
    // With redirects off, a 301 or 302 comes back to the caller as a status instead of being
    // followed.
    DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
    // This only prepares the connection; the network is first used by WinHttpSendRequest, so an
    // unreachable server is reported there.
    Handle connection(::WinHttpConnect(session.Get(), host.c_str(), parts.nPort, 0));
    if (!connection) {
        result.error = Failure("connecting");
        return result;
    }
    Handle request(::WinHttpOpenRequest(connection.Get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) {
        result.error = Failure("opening the request");
        return result;
    }
    ::WinHttpSetOption(request.Get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
    if (!::WinHttpSendRequest(request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request.Get(), nullptr)) {
        result.error = Failure("sending the request");
        return result;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        result.error = Failure("reading the answer");
        return result;
    }
    result.status = static_cast<int>(status);
    if (status != 200) return result;
    // WinHTTP's own time-outs bound each receive; the whole transfer is
    // bounded here.
    const ULONGLONG deadline = ::GetTickCount64() + total;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t received = 0;
    for (;;) {
        // Waiting for what is there, not for a full buffer, so that a slow
        // server meets the deadline below.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(request.Get(), &available)) {
            result.error = Failure("receiving the body");
            return result;
        }
        if (available == 0) break;
        DWORD n = 0;
        // Reads at most one buffer: of 100000 bytes available, 65536 are taken now and the rest in
        // later rounds.
        if (!::WinHttpReadData(request.Get(), buffer.data(),
                               static_cast<DWORD>(std::min<std::size_t>(available, buffer.size())), &n)) {
            result.error = Failure("receiving the body");
            return result;
        }
        if (n == 0) break;
        // Checked before sink is called, so it does not get more than maxBytes in total. With a
        // limit of 100 and 90 received, 10 more bytes pass, while 11 end the transfer undelivered.
        if (received + n > options.maxBytes) {
            result.error = "the body is longer than " + std::to_string(options.maxBytes) + " bytes";
            return result;
        }
        received += n;
        if (!sink(std::string_view(buffer.data(), n))) {
            result.error = "stopped by the receiver";
            return result;
        }
        // Looked at between pieces, so a receive already waiting can run past the deadline by up
        // to its own time-out.
        if (::GetTickCount64() > deadline) {
            result.error = "the transfer timed out after " + std::to_string(options.timeout.count()) + " s";
            return result;
        }
    }
    // A body cut short: WinHTTP ends the read at the connection's close
    // without an error when the length was announced and not reached.
    DWORD announced = 0;
    size = sizeof announced;
    // Without a Content-Length, as in a chunked answer, the query fails and there is nothing to
    // compare. On a mismatch the status stays 200 and the error text alone tells that the body is
    // incomplete.
    if (::WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX) &&
        announced != received)
        result.error = "the body ended after " + std::to_string(received) + " of " + std::to_string(announced) +
                       " bytes";
    return result;
}

}  // namespace Halvo::Platform
