// Fetching a file over HTTP or HTTPS, with the system's client: libcurl on
// Linux, WinHTTP on Windows. TLS certificates and host names are always
// verified; proxies come from the environment (Linux: http_proxy,
// https_proxy, no_proxy) or the system's settings (Windows); redirects are
// not followed.
#ifndef HALVO_PLATFORM_HTTP_H_
#define HALVO_PLATFORM_HTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Halvo::Platform {

struct HttpOptions {
    // A body longer than this ends the transfer with an error.
    std::uint64_t maxBytes = 0;
    // Time for the whole transfer, and for the connection alone.
    std::chrono::seconds timeout{60};
    std::chrono::seconds connectTimeout{15};
    // A transfer slower than lowSpeedBytes a second for lowSpeedTime ends
    // with an error (0: no such limit).
    std::uint32_t lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{30};
    // A PEM file of certificates trusted besides the system's (empty: the
    // system's alone). Not supported on Windows, whose client trusts the
    // system's store only: there a non-empty value fails every transfer.
    std::string caFile;
    std::string userAgent;
};

struct HttpResult {
    // The server's status code; 0 when no answer came.
    int status = 0;
    // Empty when the transfer completed (whatever the status); else why it
    // did not, in words ("could not connect to 127.0.0.1 port 8080:
    // Connection refused", "the body is longer than 1048576 bytes").
    std::string error;
};

// GETs `url`. The body of a 200 answer is handed to `sink` piece by piece,
// in order; a sink that returns false ends the transfer with the error
// "stopped by the receiver". The body of any other answer is dropped.
// Blocks the calling thread for at most options.timeout. Any thread.
HttpResult HttpGet(std::string_view url, const HttpOptions& options,
                   const std::function<bool(std::string_view)>& sink);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_HTTP_H_
