// HTTP and HTTPS on libcurl.
#include "platform/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace Halvo::Platform {
namespace {

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// curl_global_init is not thread-safe; it runs once, on first use.
bool GlobalInit() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

struct Transfer {
    CURL* handle = nullptr;
    const HttpOptions* options = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::uint64_t received = 0;
    bool tooLong = false;
    bool stopped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return n;  // the body of an error answer is dropped
    if (transfer.received + n > transfer.options->maxBytes) {
        transfer.tooLong = true;
        return 0;
    }
    transfer.received += n;
    if (!(*transfer.sink)(std::string_view(data, n))) {
        transfer.stopped = true;
        return 0;
    }
    return n;
}

}  // namespace

HttpResult HttpGet(std::string_view url, const HttpOptions& options,
                   const std::function<bool(std::string_view)>& sink) {
    HttpResult result;
    if (!GlobalInit()) {
        result.error = "the HTTP client could not be initialised";
        return result;
    }
    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) {
        result.error = "the HTTP client could not be initialised";
        return result;
    }
    Transfer transfer{handle.get(), &options, &sink};
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string target(url);
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    if (options.lowSpeedBytes != 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.lowSpeedBytes));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    if (transfer.tooLong) {
        result.error = "the body is longer than " + std::to_string(options.maxBytes) + " bytes";
    } else if (transfer.stopped) {
        result.error = "stopped by the receiver";
    } else if (code != CURLE_OK) {
        result.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    }
    return result;
}

}  // namespace Halvo::Platform
