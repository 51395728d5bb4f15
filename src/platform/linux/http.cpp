// HTTP and HTTPS on libcurl, loaded at the first transfer: libcurl and the
// forty-odd libraries it needs (TLS, Kerberos, LDAP, IDN...) would otherwise
// be mapped and linked at every start of every process of the engine, some
// milliseconds each time, although only updates fetch anything.
#include "platform/http.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/shared_library.h"

namespace Halvo::Platform {
namespace {

// The entry points used, from the library's stable ABI (soname 4).
struct Curl {
    // The pointer types come from curl.h through decltype, so a call through this table is checked
    // like a direct call.
    decltype(&::curl_global_init) globalInit = nullptr;
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    // Spelled out as variadic, so the compiler checks nothing after the option. Callers must pass
    // exactly the type libcurl reads, which is why numbers carry an L suffix or a cast to long.
    CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
};

// Loads libcurl and runs curl_global_init (not thread-safe) once, on first
// use; never unloaded. Null, with why in `error`, when either fails.
const Curl* LoadCurl(std::string& error) {
    // These statics are written only inside call_once, which makes other callers wait for the
    // first run and then see its results, so they are read below without a lock. A recorded
    // failure is final: later calls give the same text and do not try again.
    static std::once_flag once;
    static Curl curl;
    static bool ok = false;
    static std::string why;
    std::call_once(once, [] {
        std::string loadError;
        const std::optional<SharedLibrary> library = SharedLibrary::Open("libcurl.so.4", loadError);
        if (!library) {
            why = "the HTTP client could not be loaded: " + loadError;
            return;
        }
        // The chain stops at the first name that does not bind. ok is still false then, so a
        // partly filled table is never handed out.
        if (!library->Bind("curl_global_init", curl.globalInit) || !library->Bind("curl_easy_init", curl.easyInit) ||
            !library->Bind("curl_easy_cleanup", curl.easyCleanup) ||
            !library->Bind("curl_easy_setopt", curl.easySetopt) ||
            !library->Bind("curl_easy_perform", curl.easyPerform) ||
            !library->Bind("curl_easy_getinfo", curl.easyGetinfo) ||
            !library->Bind("curl_easy_strerror", curl.easyStrerror)) {
            why = "the HTTP client could not be loaded: libcurl.so.4 lacks an entry point";
            return;
        }
        ok = curl.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        if (!ok) why = "the HTTP client could not be initialised";
    });
    if (!ok) error = why;
    return ok ? &curl : nullptr;
}

// What HttpGet shares with OnBody through CURLOPT_WRITEDATA. It lives on HttpGet's stack and
// borrows everything it points to. tooLong and stopped record why OnBody ended the transfer, as
// libcurl reports both as the same write error.
struct Transfer {
    const Curl* curl = nullptr;
    CURL* handle = nullptr;
    const HttpOptions* options = nullptr;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::uint64_t received = 0;
    bool tooLong = false;
    bool stopped = false;
};

// Called by libcurl for each piece of the body as it arrives. Returning fewer bytes than were
// given makes easyPerform fail, so 0 aborts the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t n = size * count;
    long status = 0;
    transfer.curl->easyGetinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return n;  // the body of an error answer is dropped
    // Checked before the piece is handed over, so the sink never gets more than maxBytes in total.
    // With maxBytes 10 and 8 received, a piece of 2 passes (10 > 10 is false), while one of 3 is
    // refused whole, not cut to fit.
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

// Runs one blocking GET on a handle of its own. A completed answer other than 200 leaves the error
// empty, so callers must look at the status too. When an error comes back, the sink may already
// have had part of the body.
HttpResult HttpGet(std::string_view url, const HttpOptions& options,
                   const std::function<bool(std::string_view)>& sink) {
    HttpResult result;
    const Curl* curl = LoadCurl(result.error);
    if (curl == nullptr) return result;
    const auto cleanup = [curl](CURL* handle) { curl->easyCleanup(handle); };
    std::unique_ptr<CURL, decltype(cleanup)> handle(curl->easyInit(), cleanup);
    if (!handle) {
        result.error = "the HTTP client could not be initialised";
        return result;
    }
    Transfer transfer{curl, handle.get(), &options, &sink};
    char errorText[CURL_ERROR_SIZE] = {};
    // A string_view need not end in a NUL, but libcurl wants a C string.
    const std::string target(url);
    CURL* h = handle.get();
    curl->easySetopt(h, CURLOPT_URL, target.c_str());
    curl->easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 302 comes back as the status, its body dropped by OnBody.
    curl->easySetopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals such as SIGALRM for time-outs, which would disturb a
    // process with several threads.
    curl->easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host; VERIFYPEER alone only checks who
    // issued it.
    curl->easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of its own, the transfer uses libcurl's default CA certificates.
    if (!options.caFile.empty()) curl->easySetopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl->easySetopt(h, CURLOPT_USERAGENT, options.userAgent.c_str());
    // Bounds the whole transfer, connecting included; libcurl takes 0 as no limit.
    curl->easySetopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.timeout.count()));
    curl->easySetopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    if (options.lowSpeedBytes != 0) {
        curl->easySetopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.lowSpeedBytes));
        curl->easySetopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
    }
    curl->easySetopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl->easySetopt(h, CURLOPT_WRITEDATA, &transfer);
    curl->easySetopt(h, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl->easyPerform(h);
    // Stays 0 when no answer came, as after a failed connection.
    long status = 0;
    curl->easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    // OnBody's own reasons come first: both also make code a write error, whose general text would
    // hide them.
    if (transfer.tooLong) {
        result.error = "the body is longer than " + std::to_string(options.maxBytes) + " bytes";
    } else if (transfer.stopped) {
        result.error = "stopped by the receiver";
    } else if (code != CURLE_OK) {
        result.error = errorText[0] != '\0' ? errorText : curl->easyStrerror(code);
    }
    return result;
}

}  // namespace Halvo::Platform
