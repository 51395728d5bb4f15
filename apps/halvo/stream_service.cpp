/*
 * Runs the stream server's commands on the engine and reads that server's settings from JSON. A
 * path or byte scan makes its own Collector, hands its address to the engine as callback context,
 * and returns the report the callbacks filled. Notes about partly examined files wait in a
 * separate list until the engine call is over, because only then is it known whether the same file
 * also held a threat. The settings half checks a value before storing it and leaves absent members
 * at what the caller had set. EngineStreamHandlers joins the scan side to the server.
 */
#include "stream_service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace HalvoCli {
namespace {

using Halvo::Ipc::ScanMode;
using Halvo::Ipc::StreamScanReport;

// State of one scan, reached by the callbacks through their void context pointer. It must outlive
// the engine call it is passed to.
struct Collector {
    StreamScanReport report;
    // Files examined only in part: path and what was examined.
    std::vector<std::pair<std::string, std::string>> partial;
};

// The callbacks are noexcept, so an exception leaving one would end the whole process; failures of
// text conversion or allocation therefore stop inside.
void OnThreat(const halvo_char16_t* path, const char* virusName, int32_t, void* context) noexcept {
    try {
        static_cast<Collector*>(context)->report.threats.emplace_back(ToUtf8(path), virusName);
    } catch (...) {
    }
}

void OnError(const halvo_char16_t* path, const char* reason, void* context) noexcept {
    try {
        // An error that belongs to no file arrives with a null path and is recorded under an empty
        // one.
        static_cast<Collector*>(context)->report.errors.emplace_back(path == nullptr ? "" : ToUtf8(path), reason);
    } catch (...) {
    }
}

// A file of 5000 bytes read up to 1000 gives "only the first 1000 of 5000 bytes were examined".
void OnPartial(const halvo_char16_t* path, uint64_t size, uint64_t examined, void* context) noexcept {
    try {
        static_cast<Collector*>(context)->partial.emplace_back(
            ToUtf8(path), "only the first " + std::to_string(examined) + " of " + std::to_string(size) +
                              " bytes were examined");
    } catch (...) {
    }
}

// A file examined only in part is not reported clean: when no threat was
// found in it, the limit is its answer.
void AddPartial(Collector& c) {
    for (auto& [path, why] : c.partial) {
        // Paths are compared as the UTF-8 text both callbacks made with ToUtf8, so this must run
        // before anything renames the entries.
        const bool found = std::any_of(c.report.threats.begin(), c.report.threats.end(),
                                       [&](const auto& t) { return t.first == path; });
        if (!found) c.report.errors.emplace_back(path, why);
    }
}

HalvoScanOptionsC Options(ScanMode mode) {
    // Value initialization zeroes the fields that are not set below.
    HalvoScanOptionsC options{};
    options.size = sizeof options;
    // MULTISCAN reads the files of a folder on one thread per core; the
    // other scans keep one worker to one thread.
    options.jobs = mode == ScanMode::kMulti ? 0 : 1;
    // A daemon's clients expect every file checked, whatever its name.
    options.flags = HALVO_SCAN_ALL_FILES;
    options.onPartial = OnPartial;
    return options;
}

// The daemon names files by their full path only: a relative one would
// depend on the server's working folder.
bool IsFullPath(std::string_view path) {
#ifdef _WIN32
    // "C:\x" passes; "C:x" does not, since it depends on the current folder of drive C. The cast
    // matters because isalpha is undefined for negative char values.
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
#else
    return path.starts_with('/');
#endif
}

StreamScanReport ScanPath(std::string_view path, ScanMode mode) {
    Collector c;
    if (!IsFullPath(path)) {
        c.report.errors.emplace_back(std::string(path), "a full path is required");
        return c.report;
    }
    // Held in a local because the engine gets a bare pointer into it for the length of the call.
    const std::u16string wide = ToUtf16(std::string(path));
    const HalvoScanOptionsC options = Options(mode);
    ScanResultC result{};
    HalvoEngine_ScanPathWith(reinterpret_cast<const halvo_char16_t*>(wide.c_str()), &options, &result, nullptr,
                             OnThreat, OnError, &c);
    AddPartial(c);
    // Checked after AddPartial, so a failed scan that already has a partial note as its error does
    // not get a second, vaguer one.
    if (!result.success && c.report.threats.empty() && c.report.errors.empty()) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link answers "cannot be
        // scanned" and not "No such file or directory". With ec given, a failed lookup does not
        // throw; it takes the general answer too.
        const auto type = std::filesystem::symlink_status(Halvo::Platform::WideToNative(wide), ec).type();
        c.report.errors.emplace_back(std::string(path), type == std::filesystem::file_type::not_found
                                                            ? "No such file or directory"
                                                            : "cannot be scanned");
    }
    return c.report;
}

StreamScanReport ScanBytes(std::string_view content, std::string_view name) {
    Collector c;
    // An empty stream holds nothing to detect.
    if (content.empty()) return c.report;
    const std::u16string wide = ToUtf16(std::string(name));
    const HalvoScanOptionsC options = Options(ScanMode::kStopAtFirst);
    ScanResultC result{};
    HalvoEngine_ScanBuffer(content.data(), content.size(), reinterpret_cast<const halvo_char16_t*>(wide.c_str()),
                           &options, &result, OnThreat, OnError, &c);
    AddPartial(c);
    // The caller's name replaces whatever path the engine reported, byte for byte, even where
    // ToUtf16 had to sanitize it.
    for (auto& [where, why] : c.report.errors) where = std::string(name);
    for (auto& [where, threat] : c.report.threats) where = std::string(name);
    if (!result.success && c.report.threats.empty() && c.report.errors.empty())
        c.report.errors.emplace_back(std::string(name), "cannot be scanned");
    return c.report;
}

std::string Version() {
    SystemHealthC health{};
    HalvoEngine_GetSystemHealth(&health);
    return "Halvo " HALVO_VERSION "/" + ToUtf8(health.dbVersion);
}

// Reads an optional whole number. An absent key succeeds and leaves `out` alone, so its default
// stands; a failure leaves it alone too. T must be able to hold `high`, because the value is cast
// after the range check.
template <typename T>
bool ReadUnsigned(const nlohmann::json& section, const char* key, T& out, std::uint64_t low, std::uint64_t high,
                  std::string& why) {
    if (!section.contains(key)) return true;
    const auto& value = section[key];
    // The type test comes first since get would throw on a string. Negative numbers and fractions
    // fail here as well.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() < low || value.get<std::uint64_t>() > high) {
        why = std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to " +
              std::to_string(high);
        return false;
    }
    out = static_cast<T>(value.get<std::uint64_t>());
    return true;
}

bool ReadSeconds(const nlohmann::json& section, const char* key, std::chrono::milliseconds& out, std::string& why) {
    std::uint64_t seconds = 0;
    // Tested here as well because ReadUnsigned also returns true for a missing key, and the 0 in
    // `seconds` would then replace the default timeout.
    if (!section.contains(key)) return true;
    if (!ReadUnsigned(section, key, seconds, 1, 86400, why)) return false;
    // The conversion to milliseconds is implicit: 30 is stored as 30000 ms.
    out = std::chrono::seconds(seconds);
    return true;
}

}  // namespace

// Builds the value digit by digit: "0660" goes 0, 6, 54, 432, which is octal 0660. The limit of
// four digits rules out overflow, and `mode` is written only on success.
bool ParseSocketMode(const std::string& text, std::uint32_t& mode) {
    if (text.empty() || text.size() > 4) return false;
    std::uint32_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '7') return false;
        value = value * 8 + static_cast<std::uint32_t>(ch - '0');
    }
    // Four digits can still exceed the permission bits: "1777" is refused for its sticky bit.
    if (value > 0777) return false;
    mode = value;
    return true;
}

// Members are applied in turn, so on false `out` may already hold those read before the failing
// one.
bool ApplyStreamSection(const nlohmann::json& section, StreamSettings& out, std::string& why) {
    if (!section.is_object()) {
        why = "\"stream\" must be an object";
        return false;
    }
    if (section.contains("listen")) {
        const auto& listen = section["listen"];
        // The whole list is checked before the old one is cleared, so a bad entry leaves the
        // addresses as they were. An empty list passes and leaves no address.
        if (!listen.is_array() || !std::all_of(listen.begin(), listen.end(), [](const auto& v) { return v.is_string(); })) {
            why = "\"listen\" must be a list of addresses (\"unix:PATH\", \"tcp:HOST:PORT\")";
            return false;
        }
        out.listen.clear();
        for (const auto& v : listen) out.listen.push_back(v.template get<std::string>());
    }
    if (section.contains("socketGroup")) {
        if (!section["socketGroup"].is_string()) {
            why = "\"socketGroup\" must be a group name";
            return false;
        }
        out.socketGroup = section["socketGroup"].get<std::string>();
    }
    if (section.contains("socketMode")) {
        if (!section["socketMode"].is_string() || !ParseSocketMode(section["socketMode"].get<std::string>(), out.socketMode)) {
            why = "\"socketMode\" must be an octal mode written as text (\"0660\")";
            return false;
        }
    }
    auto& s = out.server;
    // The chain stops at the first failure, so `why` describes that member. The stream size may
    // reach 4294967296 bytes, a bound that needs the 64-bit shift.
    return ReadUnsigned(section, "workers", s.workers, 1, 1024, why) &&
           ReadUnsigned(section, "maxConnections", s.maxConnections, 1, 65536, why) &&
           ReadSeconds(section, "idleTimeout", s.idleTimeout, why) &&
           ReadSeconds(section, "commandTimeout", s.commandTimeout, why) &&
           ReadUnsigned(section, "maxStreamSize", s.maxStreamSize, 1, std::uint64_t{1} << 32, why);
}

Halvo::Ipc::StreamHandlers EngineStreamHandlers() {
    Halvo::Ipc::StreamHandlers h;
    h.scanPath = ScanPath;
    h.scanBytes = ScanBytes;
    h.version = Version;
    h.reload = [] { (void)HalvoEngine_UpdateDatabase(); };
    h.shutdown = [] { Halvo::Platform::RequestTermination(); };
    return h;
}

}  // namespace HalvoCli
