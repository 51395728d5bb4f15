// The exported C functions: thin glue between the host and the engine.
#include "halvo/halvo_engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <system_error>

#include "common/pipe_protocol.h"
#include "core/engine.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

using Halvo::Core::Engine;
using Halvo::Detection::ScanResult;

// Whether the caller's record reaches the field at `offset` of `bytes`.
bool Has(const HalvoScanOptionsC* options, std::size_t offset, std::size_t bytes) {
    // A field counts only when it lies wholly inside the caller's `size`. With 8-byte pointers
    // `exclude` ends at byte 48 and `onPartial` at 56, so a record of size 48 has the globs but
    // not the callback. The callers' `sizeof options->field` is not evaluated, so they may pass a
    // null `options`; the null test here then ends the matter.
    return options != nullptr && options->size >= offset + bytes;
}

// Appends the caller's patterns to `out` as UTF-8 globs, keeping their order. A null array counts
// as no patterns whatever `count` says, and a null entry is skipped while those after it are still
// read.
void AddGlobs(const halvo_char16_t* const* patterns, uint32_t count,
              std::vector<Halvo::Detection::PathGlob>& out) {
    if (patterns == nullptr) return;
    for (uint32_t i = 0; i < count; ++i)
        if (patterns[i] != nullptr)
            out.emplace_back(Halvo::Platform::Utf16UnitsToUtf8(std::u16string_view(patterns[i])));
}

// The engine's options from the caller's record, of which only the fields
// within its `size` are read. Jobs 0 means one thread per core.
Halvo::Detection::ScanOptions ScanOptionsArg(const HalvoScanOptionsC* options) {
    // Starts from the engine's defaults and overwrites only what the record reaches, so a null or
    // short record leaves the remaining options at those defaults.
    Halvo::Detection::ScanOptions out;
    if (options == nullptr) return out;
    if (options->size >= offsetof(HalvoScanOptionsC, jobs) + sizeof options->jobs) {
        out.jobs = options->jobs;
        // hardware_concurrency() may return 0 when the number of cores is unknown; the max keeps
        // at least one thread.
        if (out.jobs == 0) out.jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    if (Has(options, offsetof(HalvoScanOptionsC, flags), sizeof options->flags)) {
        out.allFiles = (options->flags & HALVO_SCAN_ALL_FILES) != 0;
        // Only one of the two bits on its own selects a target. With both set the masked value is
        // 2 | 4 = 6, which equals neither constant, so the default target stays, as it does with
        // none set.
        const uint32_t target = options->flags & (HALVO_SCAN_FOLDER | HALVO_SCAN_FILE);
        if (target == HALVO_SCAN_FOLDER) out.target = Halvo::Detection::ScanOptions::Target::kFolder;
        if (target == HALVO_SCAN_FILE) out.target = Halvo::Detection::ScanOptions::Target::kFile;
    }
    if (Has(options, offsetof(HalvoScanOptionsC, maxFileSize), sizeof options->maxFileSize))
        out.maxReadBytes = options->maxFileSize;
    // `exclude` is the last of the four glob fields in the record, so reaching its end proves that
    // `include` and both counts are there too. A field added to the record must go at its end, or
    // tests like this one no longer hold.
    if (Has(options, offsetof(HalvoScanOptionsC, exclude), sizeof options->exclude)) {
        AddGlobs(options->include, options->includeCount, out.filter.include);
        AddGlobs(options->exclude, options->excludeCount, out.filter.exclude);
    }
    // `databaseCount` lies after `databases`, so this one test covers both. Null entries are
    // skipped. If none remain, the list is empty and the scan is treated as one on the machine's
    // own database.
    if (Has(options, offsetof(HalvoScanOptionsC, databaseCount), sizeof options->databaseCount) &&
        options->databases != nullptr)
        for (uint32_t i = 0; i < options->databaseCount; ++i)
            if (options->databases[i] != nullptr) out.databases.emplace_back(options->databases[i]);
    return out;
}

// Calls the caller's onPartial, when its record has one, for each file
// examined only in part.
void ReportPartial(const HalvoScanOptionsC* options, const ScanResult& scan, void* context) {
    if (!Has(options, offsetof(HalvoScanOptionsC, onPartial), sizeof options->onPartial) ||
        options->onPartial == nullptr)
        return;
    // `scan.partial` holds two kinds of entry, told apart by `reason`: an empty one means a file
    // cut at the read limit and is reported here, while the others go to ReportMemberPartial. No
    // entry is reported by both.
    for (const auto& entry : scan.partial)
        if (entry.reason.empty()) options->onPartial(entry.filePath.c_str(), entry.size, entry.examined, context);
}

// Calls the caller's onMemberPartial, when its record has one, for each
// member of a container examined only in part.
void ReportMemberPartial(const HalvoScanOptionsC* options, const ScanResult& scan, void* context) {
    if (!Has(options, offsetof(HalvoScanOptionsC, onMemberPartial), sizeof options->onMemberPartial) ||
        options->onMemberPartial == nullptr)
        return;
    // The counterpart of ReportPartial, taking the entries that carry a reason. `member` is passed
    // as it stands, so it is an empty string when the entry concerns the file itself.
    for (const auto& entry : scan.partial)
        if (!entry.reason.empty())
            options->onMemberPartial(entry.filePath.c_str(), entry.member.c_str(), entry.reason.c_str(), context);
}

// Calls the caller's onPassedOver, when its record has one, with the files
// a folder or system scan passed over by type.
void ReportPassedOver(const HalvoScanOptionsC* options, const ScanResult& scan, void* context) {
    if (!Has(options, offsetof(HalvoScanOptionsC, onPassedOver), sizeof options->onPassedOver) ||
        options->onPassedOver == nullptr)
        return;
    // Called even when the number is 0. Whether the scan was one of folders is not tested here, so
    // the caller must decide that first.
    options->onPassedOver(scan.passedOverByType, context);
}

// The caller's onMemberThreat, when its record has one.
decltype(HalvoScanOptionsC::onMemberThreat) MemberThreatCallback(const HalvoScanOptionsC* options) {
    // The length test must come before the field is read, because a shorter record has no such
    // field in the caller's memory. Null makes Report fall back to `onThreat`.
    if (!Has(options, offsetof(HalvoScanOptionsC, onMemberThreat), sizeof options->onMemberThreat)) return nullptr;
    return options->onMemberThreat;
}

// The view points into the caller's string without copying it, so it may be used only until the
// export returns. A null path becomes an empty view, since building a view from a null pointer is
// undefined.
std::u16string_view PathArg(const halvo_char16_t* path) {
    return path == nullptr ? std::u16string_view() : std::u16string_view(path);
}

// The callback is set on the one shared engine and not handed to a single scan, so it stays set
// after the call that gave it. A null callback changes nothing. The lambda holds a copy of the
// pointer, so the host's function must stay loaded for as long as it is installed.
void InstallCallback(ProgressCallback callback) {
    if (callback == nullptr) return;
    Engine::GetInstance().SetProgressCallback([callback](int percent) { callback(percent); });
}

// Copies at most N-1 units and a NUL.
template <typename Char, size_t N>
void CopyTruncated(Char (&dest)[N], std::basic_string_view<Char> src) {
    // N is deduced from the array itself, so a wrong size cannot be passed. A name of 300 bytes
    // for `virusName[256]` gives min(300, 255) = 255 bytes and a NUL at index 255. What lies after
    // the NUL is left as it was.
    const size_t n = std::min(src.size(), N - 1);
    std::copy_n(src.data(), n, dest);
    dest[n] = Char{};
}

// A threat name as the interface hands it out: control characters, which a
// crafted database may put in a name, become '?'.
std::string SafeName(std::string_view name) {
    std::string out(name);
    // The length stays the same: "A\nB" becomes "A?B". The cast matters where char is signed: the
    // UTF-8 byte 0xC3 would be -61 there, less than 0x20, and letters outside ASCII would turn
    // into question marks.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// Hands the threats and the errors of `scan` to the caller's callbacks.
void Report(const ScanResult& scan, ThreatFoundCallback onThreat, ScanErrorCallback onError,
            void* context, const HalvoScanOptionsC* options = nullptr) {
    const auto onMemberThreat = MemberThreatCallback(options);
    // A threat goes to exactly one callback. One inside a container goes to `onMemberThreat` when
    // the caller gave it, else to `onThreat` under the container's path, so callers that know
    // nothing of members still hear of it. The temporary from SafeName lives until the call
    // returns, so its pointer is good only that long.
    for (const auto& threat : scan.threats) {
        if (!threat.member.empty() && onMemberThreat != nullptr)
            onMemberThreat(threat.filePath.c_str(), threat.member.c_str(), SafeName(threat.virusName).c_str(),
                           threat.severity, context);
        else if (onThreat != nullptr)
            onThreat(threat.filePath.c_str(), SafeName(threat.virusName).c_str(), threat.severity, context);
    }
    // An empty path in the engine's record stands for an error that concerns no one path, which
    // the interface expresses as a null pointer.
    if (onError != nullptr)
        for (const auto& error : scan.errors)
            onError(error.path.empty() ? nullptr : error.path.c_str(), error.reason.c_str(), context);
}

// True, with `result` zero-filled as for any failed scan and the engine's
// reason handed to `onError` where there is one, when the engine refuses
// the scan (Engine::RefuseScanWithoutSignatures).
bool RefuseWithoutSignatures(ScanResultC* result, ScanErrorCallback onError = nullptr, void* context = nullptr) {
    // The engine returns the reason when it refuses and an empty optional when the scan may go on.
    // `result` is written without a test, so an export must have checked it for null before
    // calling this.
    const auto missing = Engine::GetInstance().RefuseScanWithoutSignatures();
    if (!missing) return false;
    std::memset(result, 0, sizeof *result);
    if (onError != nullptr) onError(nullptr, missing->c_str(), context);
    return true;
}

// For scans whose record may name a file. The counts are narrowed to 32 bits, so 4294967297 files
// would read as 1.
void CopyFull(const ScanResult& from, ScanResultC* to) {
    to->success = from.success;
    to->filesScanned = static_cast<uint32_t>(from.filesScanned);
    to->threatsFound = static_cast<uint32_t>(from.threatsFound);
    to->duration = from.duration;
    to->infected = from.infected;
    // Held in a local because the view in the next line does not own its text.
    const std::string name = SafeName(from.virusName);
    CopyTruncated(to->virusName, std::string_view(name));
    CopyTruncated(to->filePath, std::u16string_view(from.filePath));
}

// For the quick and full scans, whose record names no single file: `infected` is false and both
// strings are empty even when `threatsFound` is not 0. A host must go by the count or by the
// threat callbacks.
void CopyCounts(const ScanResult& from, ScanResultC* to) {
    to->success = from.success;
    to->filesScanned = static_cast<uint32_t>(from.filesScanned);
    to->threatsFound = static_cast<uint32_t>(from.threatsFound);
    to->duration = from.duration;
    to->infected = false;
    to->virusName[0] = '\0';
    to->filePath[0] = u'\0';
}

// Why the command pipe cannot be taken, for a user to act on.
// `text` into the caller's buffer, NUL-terminated and cut to `size` bytes.
void CopyText(std::string_view text, char* out, size_t size) {
    // A size of 0 leaves no room even for the NUL, and `size - 1` would wrap round to a huge
    // number, so it must be ruled out before the next line. With a size of 8, at most 7 bytes of
    // text are copied.
    if (out == nullptr || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The path comes separately because each operation reports a different one: the file given for a
// quarantine, the place written to for a restore, the original place for a delete. Zeroing first
// clears whatever the caller's record held, also behind the copied strings.
void CopyOutcome(const Halvo::Protection::QuarantineOutcome& from, const std::u16string& path,
                 QuarantineResultC* to) {
    std::memset(to, 0, sizeof *to);
    to->success = from.success;
    CopyTruncated(to->id, std::string_view(from.entry.id));
    CopyTruncated(to->threatName, std::string_view(from.entry.threatName));
    CopyTruncated(to->error, std::string_view(from.error));
    CopyTruncated(to->path, std::u16string_view(path));
}

// Used from the catch blocks, so it works on a fixed text and allocates nothing. Zeroing also
// wipes an outcome that was only partly copied and leaves `success` false.
void Failed(QuarantineResultC* to) {
    std::memset(to, 0, sizeof *to);
    CopyTruncated(to->error, std::string_view("the operation failed (out of memory)"));
}

}  // namespace

extern "C" {

HALVO_API bool HalvoEngine_Initialize(void) {
    // An exception must not cross into a host that may be written in C or built with another
    // runtime, so each export that calls the engine catches everything and turns it into its own
    // failure value.
    try {
        return Engine::GetInstance().Initialize(u"");
    } catch (...) {
        return false;
    }
}

HALVO_API void HalvoEngine_Shutdown(void) {
    try {
        Engine::GetInstance().Shutdown();
    } catch (...) {
    }
}

HALVO_API void HalvoEngine_ScanFile(const halvo_char16_t* path, ScanResultC* result,
                                    ProgressCallback callback) {
    if (result == nullptr) return;
    try {
        // The null test comes first, so without a path the engine is not asked at all. Both cases
        // end in the same zeroed record, and the callback is not installed.
        if (path == nullptr || RefuseWithoutSignatures(result)) {
            std::memset(result, 0, sizeof *result);
            return;
        }
        InstallCallback(callback);
        CopyFull(Engine::GetInstance().ScanFile(PathArg(path)), result);
    } catch (...) {
        // The exception may have come after some fields were written, so the whole record is
        // cleared and cannot show a mixture.
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_ScanDirectory(const halvo_char16_t* path, ScanResultC* result,
                                         ProgressCallback callback) {
    if (result == nullptr) return;
    try {
        if (path == nullptr || RefuseWithoutSignatures(result)) {
            std::memset(result, 0, sizeof *result);
            return;
        }
        InstallCallback(callback);
        // Uses CopyFull, unlike the quick and full scans, so `infected` is what the engine set for
        // the folder.
        CopyFull(Engine::GetInstance().ScanDirectory(PathArg(path), true), result);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_QuickScan(ScanResultC* result, ProgressCallback callback) {
    if (result == nullptr) return;
    try {
        // The refusal has already zeroed `result`, so returning is enough.
        if (RefuseWithoutSignatures(result)) return;
        InstallCallback(callback);
        CopyCounts(Engine::GetInstance().QuickScan(), result);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_FullScan(ScanResultC* result, ProgressCallback callback) {
    if (result == nullptr) return;
    try {
        if (RefuseWithoutSignatures(result)) return;
        InstallCallback(callback);
        CopyCounts(Engine::GetInstance().FullScan(), result);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_GetSystemHealth(SystemHealthC* health) {
    if (health == nullptr) return;
    try {
        Engine& engine = Engine::GetInstance();
        const Halvo::Core::HealthRecord record = engine.GetSystemHealth();
        health->score = record.score;
        health->realtimeActive = record.realtimeActive;
        // The version is an optional: without a value the host sees "0.0.0" and not an empty
        // string.
        const std::string version = engine.DatabaseVersion().value_or("0.0.0");
        std::u16string wide;
        // Widens byte by byte, which is exact for ASCII digits and dots. The cast through unsigned
        // char stops a byte such as 0xE9 from being sign-extended to 0xFFE9. CopyTruncated then
        // keeps at most 31 units.
        for (char c : version) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        CopyTruncated(health->dbVersion, std::u16string_view(wide));
        health->threatsDetected = static_cast<uint32_t>(record.threatsDetected);
        health->quarantinedItems = static_cast<uint32_t>(record.quarantinedItems);
        health->reserved1 = 0;
        health->reserved2 = 0;
    } catch (...) {
        std::memset(health, 0, sizeof *health);
    }
}

HALVO_API bool HalvoEngine_StartRealtimeProtection(void) {
    try {
        return Engine::GetInstance().StartRealtimeProtection();
    } catch (...) {
        return false;
    }
}

HALVO_API bool HalvoEngine_StopRealtimeProtection(void) {
    try {
        return Engine::GetInstance().StopRealtimeProtection();
    } catch (...) {
        return false;
    }
}

HALVO_API bool HalvoEngine_UpdateDatabase(void) {
    try {
        return Engine::GetInstance().UpdateDatabase();
    } catch (...) {
        return false;
    }
}

HALVO_API bool HalvoEngine_ReopenLog(void) {
    try {
        return Engine::GetInstance().ReopenLog();
    } catch (...) {
        return false;
    }
}

HALVO_API void HalvoEngine_ScanPath(const halvo_char16_t* path, ScanResultC* result,
                                    ProgressCallback progress, ThreatFoundCallback onThreat,
                                    ScanErrorCallback onError, void* context) {
    // Null options give the default scan options and make every callback field count as absent, so
    // threats inside containers arrive through `onThreat` and partial examinations are not
    // reported.
    HalvoEngine_ScanPathWith(path, nullptr, result, progress, onThreat, onError, context);
}

HALVO_API void HalvoEngine_ScanSystem(int32_t kind, ScanResultC* result, ProgressCallback progress,
                                      ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                      void* context) {
    HalvoEngine_ScanSystemWith(kind, nullptr, result, progress, onThreat, onError, context);
}

HALVO_API void HalvoEngine_ScanPathWith(const halvo_char16_t* path, const HalvoScanOptionsC* options,
                                        ScanResultC* result, ProgressCallback progress,
                                        ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                        void* context) {
    if (result == nullptr) return;
    try {
        const auto scanOptions = ScanOptionsArg(options);
        // The options must be read before this test: a scan that brings its own databases does not
        // depend on the engine's loaded signatures, so it is not refused for the lack of them.
        if (scanOptions.databases.empty() && RefuseWithoutSignatures(result, onError, context)) return;
        InstallCallback(progress);
        bool folder = false;
        // ScanPath reports through `folder` whether it scanned a folder, which decides below
        // whether the passed-over count is given.
        const ScanResult scan = Engine::GetInstance().ScanPath(PathArg(path), scanOptions, &folder);
        // The record is complete before the first callback runs, so a callback may read it. The
        // calls that follow keep the order the interface promises: threats, errors, partial files,
        // partial members, then the passed-over count.
        CopyFull(scan, result);
        Report(scan, onThreat, onError, context, options);
        ReportPartial(options, scan, context);
        ReportMemberPartial(options, scan, context);
        if (folder) ReportPassedOver(options, scan, context);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_ScanBuffer(const void* data, uint64_t size, const halvo_char16_t* name,
                                      const HalvoScanOptionsC* options, ScanResultC* result,
                                      ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                      void* context) {
    if (result == nullptr) return;
    try {
        const auto scanOptions = ScanOptionsArg(options);
        if (scanOptions.databases.empty() && RefuseWithoutSignatures(result, onError, context)) return;
        // Null data is taken as empty content whatever `size` says. Otherwise the view refers to
        // the caller's buffer without a copy, so the buffer must stay unchanged until the call
        // returns.
        const std::string_view content(data == nullptr ? "" : static_cast<const char*>(data),
                                       data == nullptr ? 0 : static_cast<std::size_t>(size));
        const ScanResult scan = Engine::GetInstance().ScanBuffer(
            content, name == nullptr ? std::u16string_view(u"stdin") : PathArg(name), scanOptions);
        CopyFull(scan, result);
        Report(scan, onThreat, onError, context, options);
        ReportPartial(options, scan, context);
        // There is no passed-over report after this, because a buffer has no folder whose files
        // could be skipped.
        ReportMemberPartial(options, scan, context);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API void HalvoEngine_SetRealtimeThreatCallback(ThreatFoundCallback onThreat, void* context) {
    try {
        // An empty listener ends the calls. Null needs its own branch, since a lambda wrapped
        // round a null function pointer would look like a valid listener and crash when called.
        if (onThreat == nullptr) {
            Engine::GetInstance().SetRealtimeThreatListener({});
            return;
        }
        // The pointer and `context` are kept by value beyond this call, so what `context` points
        // to must live until the listener is replaced or removed.
        Engine::GetInstance().SetRealtimeThreatListener(
            [onThreat, context](const std::u16string& path, const std::string& threat, std::int32_t severity) {
                onThreat(path.c_str(), threat.c_str(), severity, context);
            });
    } catch (...) {
    }
}

HALVO_API void HalvoEngine_ScanSystemWith(int32_t kind, const HalvoScanOptionsC* options,
                                          ScanResultC* result, ProgressCallback progress,
                                          ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                          void* context) {
    if (result == nullptr) return;
    try {
        // Checked before anything else, so an unknown kind neither installs the callback nor calls
        // `onError`; the host sees only the zeroed record.
        if (kind != HALVO_QUICK_SCAN && kind != HALVO_FULL_SCAN) {
            std::memset(result, 0, sizeof *result);
            return;
        }
        // Unlike HalvoEngine_ScanPathWith this does not look at the options' databases, because a
        // system scan uses the machine's own.
        if (RefuseWithoutSignatures(result, onError, context)) return;
        InstallCallback(progress);
        Engine& engine = Engine::GetInstance();
        const Halvo::Detection::ScanOptions scanOptions = ScanOptionsArg(options);
        const ScanResult scan =
            kind == HALVO_QUICK_SCAN ? engine.QuickScan(scanOptions) : engine.FullScan(scanOptions);
        CopyCounts(scan, result);
        Report(scan, onThreat, onError, context, options);
        ReportPartial(options, scan, context);
        ReportMemberPartial(options, scan, context);
        // Needs no folder test as in HalvoEngine_ScanPathWith: both kinds of system scan go
        // through folders.
        ReportPassedOver(options, scan, context);
    } catch (...) {
        std::memset(result, 0, sizeof *result);
    }
}

HALVO_API int32_t HalvoEngine_ProbePipe(char* reason, size_t reasonSize) {
    // Emptied first, so `reason` is a valid string on the paths that return without a text.
    CopyText("", reason, reasonSize);
    try {
        std::string why;
        // Free and busy return at once with `reason` empty. Unusable leaves the switch to have its
        // reason copied, and shares the final return with the exception path, so a probe that
        // fails is never taken for a free pipe.
        switch (Engine::ProbePipe(why)) {
            case Halvo::Ipc::PipeProbe::kFree: return HALVO_PIPE_FREE;
            case Halvo::Ipc::PipeProbe::kBusy: return HALVO_PIPE_BUSY;
            case Halvo::Ipc::PipeProbe::kUnusable: break;
        }
        CopyText(why, reason, reasonSize);
    } catch (...) {
        CopyText("out of resources", reason, reasonSize);
    }
    return HALVO_PIPE_UNUSABLE;
}

HALVO_API int32_t HalvoEngine_GetStartError(char* reason, size_t reasonSize) {
    CopyText("", reason, reasonSize);
    try {
        // An empty text is the engine's sign that there is no failure to report. An exception
        // while fetching it returns 1, so that it does not pass for a successful start.
        const std::string why = Engine::GetInstance().StartError();
        if (why.empty()) return 0;
        CopyText(why, reason, reasonSize);
        return 1;
    } catch (...) {
        CopyText("out of resources", reason, reasonSize);
        return 1;
    }
}

HALVO_API bool HalvoEngine_PrepareMatcherCache(const halvo_char16_t* path, char* reason, size_t reasonSize) {
    if (reason != nullptr && reasonSize > 0) reason[0] = '\0';
    // Declared outside the try block so that a reason set by the engine, by the null test or by
    // the handler reaches the one copy at the end.
    std::string text;
    try {
        // A null path skips the engine call and gets its own text below. Success returns here,
        // with `reason` still empty.
        if (path != nullptr && Engine::PrepareMatcherCache(PathArg(path), text))
            return true;
        if (path == nullptr) text = "no database path given";
    } catch (...) {
        text = "out of resources";
    }
    if (reason != nullptr && reasonSize > 0) {
        const size_t n = std::min(text.size(), reasonSize - 1);
        std::memcpy(reason, text.data(), n);
        reason[n] = '\0';
    }
    return false;
}

HALVO_API void HalvoEngine_GetWarnings(EngineWarningCallback onWarning, void* context) {
    if (onWarning == nullptr) return;
    try {
        // The pointer is good only during each call. An exception part way through drops the
        // remaining warnings without a sign to the host.
        for (const std::string& text : Engine::GetInstance().Warnings()) onWarning(text.c_str(), context);
    } catch (...) {
    }
}

HALVO_API void HalvoEngine_GetLastUpdate(EngineWarningCallback onText, void* context) {
    if (onText == nullptr) return;
    try {
        if (!Engine::GetInstance().IsInitialized()) return;
        const std::string text = Engine::GetInstance().LastUpdateText();
        // An empty text means there has been no update to tell of, so the callback is not called
        // at all.
        if (!text.empty()) onText(text.c_str(), context);
    } catch (...) {
    }
}

HALVO_API bool HalvoEngine_SetRealtimePaths(const halvo_char16_t* const* paths, size_t count) {
    // A null array is accepted only together with a count of 0, the request to go back to the
    // configured folders.
    if (paths == nullptr && count != 0) return false;
    try {
        Engine& engine = Engine::GetInstance();
        if (!engine.IsInitialized()) return false;
        std::vector<std::u16string> folders;
        // The whole list is copied into strings of its own before the engine sees any of it. A
        // null entry, say the third of five, therefore returns false with the engine's present
        // folders unchanged.
        for (size_t i = 0; i < count; ++i) {
            if (paths[i] == nullptr) return false;
            folders.emplace_back(PathArg(paths[i]));
        }
        engine.SetRealtimePaths(std::move(folders));
        return true;
    } catch (...) {
        return false;
    }
}

HALVO_API bool HalvoEngine_SetOnAccessBlocking(bool on) {
    try {
        Engine& engine = Engine::GetInstance();
        // True says only that the engine is running and was given the setting, not that blocking
        // works on this machine.
        if (!engine.IsInitialized()) return false;
        engine.SetOnAccessBlocking(on);
        return true;
    } catch (...) {
        return false;
    }
}

HALVO_API void HalvoEngine_GetWatchedFolders(EngineWarningCallback onFolder, void* context) {
    if (onFolder == nullptr) return;
    try {
        // The engine keeps these folders as UTF-16 while the callback takes UTF-8. Each converted
        // string is a temporary that ends when its call returns, so a host must copy what it wants
        // to keep.
        for (const std::u16string& folder : Engine::GetInstance().RealtimeWatchedFolders())
            onFolder(Halvo::Platform::Utf16ToUtf8(folder).c_str(), context);
    } catch (...) {
    }
}

HALVO_API void HalvoEngine_QuarantineFile(const halvo_char16_t* path, uint32_t flags,
                                          QuarantineResultC* result) {
    if (result == nullptr) return;
    try {
        const auto outcome =
            Engine::GetInstance().QuarantineFile(PathArg(path), (flags & HALVO_QUARANTINE_FORCE) != 0);
        // Reports the path as the caller gave it, on failure too, so the host can tell which
        // request the error belongs to. A null path gives an empty string.
        CopyOutcome(outcome, std::u16string(PathArg(path)), result);
    } catch (...) {
        Failed(result);
    }
}

HALVO_API int32_t HalvoEngine_ListQuarantine(QuarantineItemCallback onItem, void* context) {
    try {
        Engine& engine = Engine::GetInstance();
        // -1 keeps a stopped engine apart from an empty quarantine, which returns 0.
        if (!engine.IsInitialized()) return -1;
        // A list of this function's own, which the pointers in each QuarantineItemC refer to. It
        // must outlive the loop, and the host must copy any string it wants to keep.
        const auto items = engine.QuarantineItems();
        if (onItem != nullptr) {
            for (const auto& e : items) {
                QuarantineItemC item;
                item.quarantineTime = e.quarantineTime;
                item.size = e.fileSize;
                item.mode = e.protection.mode;
                item.attributes = e.protection.attributes;
                item.id = e.id.c_str();
                item.originalPath = e.originalPath.c_str();
                item.nativePath = e.nativePath.c_str();
                item.threatName = e.threatName.c_str();
                item.sha256 = e.sha256.c_str();
                onItem(&item, context);
            }
        }
        // Clamped before the cast, since a larger count could turn negative and look like the
        // failure value: 3000000000 is returned as 2147483647.
        return static_cast<int32_t>(std::min<size_t>(items.size(), INT32_MAX));
    } catch (...) {
        return -1;
    }
}

HALVO_API void HalvoEngine_RestoreQuarantined(const char* id, const halvo_char16_t* destination,
                                              uint32_t flags, QuarantineResultC* result) {
    if (result == nullptr) return;
    try {
        // A null id becomes an empty one for the engine to judge, and a null destination becomes
        // an empty view, which stands for the file's original place.
        const auto outcome = Engine::GetInstance().RestoreQuarantined(
            id == nullptr ? std::string_view() : std::string_view(id), PathArg(destination),
            (flags & HALVO_RESTORE_OVERWRITE) != 0);
        // The path comes from the outcome and not from `destination`, which may be null or name
        // only the folder that receives the file.
        CopyOutcome(outcome, outcome.restoredPath, result);
    } catch (...) {
        Failed(result);
    }
}

HALVO_API void HalvoEngine_DeleteQuarantined(const char* id, QuarantineResultC* result) {
    if (result == nullptr) return;
    try {
        const auto outcome = Engine::GetInstance().DeleteQuarantined(
            id == nullptr ? std::string_view() : std::string_view(id));
        // The item's record may be gone by now, so the path is taken from the entry that the
        // outcome carries.
        CopyOutcome(outcome, outcome.entry.originalPath, result);
    } catch (...) {
        Failed(result);
    }
}

}  // extern "C"
