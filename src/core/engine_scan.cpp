// Scan operations of the engine.
#include <array>
#include <functional>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/engine.h"
#include "detection/file_scanner.h"
#include "detection/given_databases.h"
#include "infra/logger.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Core {
namespace {

using Infra::kInfo;
using Infra::kWarn;

// Scanned by QuickScan, in this order, without their subfolders.
constexpr std::array<std::u16string_view, 5> kQuickScanFolders = {
    u"C:\\Windows\\System32", u"C:\\Windows\\SysWOW64", u"C:\\Program Files",
    u"C:\\Program Files (x86)", u"C:\\Users"};

// FullScan hands this to ScanFolderLogged with recursion on, so one call covers the whole drive,
// whereas QuickScan makes a separate, non-recursive call for each folder in its list.
constexpr std::u16string_view kFullScanRoot = u"C:\\";

// Whether a quick-scan folder exists; throws the file-system error "exists"
// when that cannot be told.
bool FolderExists(std::u16string_view folder) {
    // A path that has no native counterpart counts as absent, so it never reaches the throw below.
    const auto native = Platform::ToNative(folder);
    if (!native) return false;
    std::error_code ec;
    const auto status = std::filesystem::status(*native, ec);
    // This test has to come before the one on ec. A standard library may set ec for a missing path
    // as well as returning not_found, and with the order swapped an absent folder would throw
    // instead of being skipped.
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) throw std::filesystem::filesystem_error("exists", *native, ec);
    return status.type() != std::filesystem::file_type::none;
}

// The error of a system scan on a drive that holds none of the system
// folders.
std::string NoSystemFolderText() {
    std::string text = "none of the system folders ";
    for (std::size_t i = 0; i < kQuickScanFolders.size(); ++i)
        text += (i == 0 ? "" : ", ") + Platform::Utf16UnitsToUtf8(kQuickScanFolders[i]);
    // The native form shows where drive C: really lies on this machine, which is what a user needs
    // to see when the drive is mapped to some other folder. "no folder" stands in when there is no
    // mapping.
    const auto drive = Platform::ToNative(u"C:\\");
    return text + " exists on drive C: (" + (drive ? drive->string() : std::string("no folder")) +
           "), so this is no Windows system drive";
}

}  // namespace

Detection::ScanResult Engine::ScanFile(std::u16string_view path, const Detection::ScanOptions& options) {
    if (!initialized_) return {};
    // The null native path makes ScanFileLogged use the scanner's overload that takes the engine
    // path alone. ScanPath passes a native path when it has already worked one out.
    return ScanFileLogged(path, nullptr, options);
}

Detection::ScanResult Engine::ScanFileLogged(std::u16string_view path, const std::filesystem::path* native,
                                             const Detection::ScanOptions& options) {
    Log(kInfo, "Scanning file: " + Platform::Utf16UnitsToUtf8(path));
    Detection::ScanResult result =
        native != nullptr ? fileScanner_->ScanFile(path, *native, options) : fileScanner_->ScanFile(path, options);
    // A hit inside a container is logged as container, "!", member: path a.zip with member b.exe
    // gives "a.zip!b.exe - " and then the virus name. With an empty member only the path is shown.
    if (result.infected)
        Log(kWarn, "Threat detected in: " + Platform::Utf16UnitsToUtf8(path) +
                      (result.member.empty() ? "" : "!" + result.member) + " - " + result.virusName);
    // The finished scan is recorded here, so callers of ScanFileLogged must not record it again.
    // ScanFolderLogged leaves that step to its callers.
    RecordScanFinished(result.threatsFound);
    return result;
}

Detection::ScanResult Engine::ScanBuffer(std::string_view content, std::u16string_view name,
                                         const Detection::ScanOptions& options) {
    if (!initialized_) return {};
    std::shared_ptr<Detection::VirusDatabase> given;
    // Databases named in the options replace the engine's own for this one call. If they cannot be
    // loaded, the scan is refused with one error per problem, before anything is logged or
    // recorded as a scan; it does not fall back to the engine's signatures.
    if (!options.databases.empty()) {
        std::vector<std::string> problems;
        given = Detection::LoadGivenDatabases(options.databases, problems);
        if (!given) {
            Detection::ScanResult refused;
            for (std::string& p : problems) refused.errors.push_back({u"", "database " + p});
            return refused;
        }
    }
    Log(kInfo, "Scanning file: " + Platform::Utf16UnitsToUtf8(name));
    // The scanner over the given database is a temporary that lives until the end of this
    // statement, which is long enough because the result is returned by value.
    Detection::ScanResult result = given ? Detection::FileScanner(given).ScanBytes(content, name, options)
                                         : fileScanner_->ScanBytes(content, name, options);
    if (result.infected)
        Log(kWarn, "Threat detected in: " + Platform::Utf16UnitsToUtf8(name) +
                      (result.member.empty() ? "" : "!" + result.member) + " - " + result.virusName);
    RecordScanFinished(result.threatsFound);
    return result;
}

// Logs and runs one folder scan but does not call RecordScanFinished. QuickScan calls this up to
// five times and records a single scan with the summed threats; recording here would count each
// folder as a scan of its own.
Detection::ScanResult Engine::ScanFolderLogged(std::u16string_view path, bool recursive,
                                               const Detection::ScanOptions& options,
                                               const std::filesystem::path* native) {
    Log(kInfo, "Scanning directory: " + Platform::Utf16UnitsToUtf8(path));
    Detection::ScanResult result = native != nullptr ? fileScanner_->ScanDirectory(path, *native, recursive, options)
                                                     : fileScanner_->ScanDirectory(path, recursive, options);
    Log(kInfo, "Scan completed: " + std::to_string(result.filesScanned) + " files scanned, " +
                  std::to_string(result.threatsFound) + " threats found");
    return result;
}

Detection::ScanResult Engine::ScanDirectory(std::u16string_view path, bool recursive,
                                            const Detection::ScanOptions& options) {
    if (!initialized_) return {};
    Detection::ScanResult result = ScanFolderLogged(path, recursive, options);
    RecordScanFinished(result.threatsFound);
    return result;
}

Detection::ScanResult Engine::QuickScan(const Detection::ScanOptions& options) {
    if (!initialized_) return {};
    Log(kInfo, "Starting quick scan");
    Detection::ScanResult total;
    total.success = true;
    bool anyFolder = false;
    for (std::u16string_view folder : kQuickScanFolders) {
        // A missing folder is normal and is passed over silently, for example SysWOW64 on a 32-bit
        // Windows. Only when all five are missing does the result get an error.
        if (!FolderExists(folder)) continue;
        anyFolder = true;
        Detection::ScanResult part = ScanFolderLogged(folder, false, options);
        // Counts are added and lists appended in folder order. Two folders with 100 files and 1
        // threat, then 50 files and 0 threats, give 150 files and 1 threat. A new counter or list
        // in ScanResult has to be merged here too, or quick scans will drop it.
        total.filesScanned += part.filesScanned;
        total.threatsFound += part.threatsFound;
        total.passedOverByType += part.passedOverByType;
        for (auto& threat : part.threats) total.threats.push_back(std::move(threat));
        for (auto& error : part.errors) total.errors.push_back(std::move(error));
        for (auto& entry : part.partial) total.partial.push_back(std::move(entry));
    }
    if (!anyFolder) total.errors.push_back({u"", NoSystemFolderText()});
    Log(kInfo, "Quick scan completed");
    RecordScanFinished(total.threatsFound);
    return total;
}

Detection::ScanResult Engine::FullScan(const Detection::ScanOptions& options) {
    if (!initialized_) return {};
    Log(kInfo, "Starting full scan");
    Detection::ScanResult result = ScanFolderLogged(kFullScanRoot, true, options);
    // A drive without one of the system folders is no Windows system (an
    // emulated drive never set up, a wrong HALVO_DRIVE_C): say so rather
    // than let a scan of next to nothing pass for a clean system.
    bool anyFolder = false;
    // The short circuit stops the look-ups at the first folder found, so FolderExists, which can
    // throw, is not called for the rest.
    for (std::u16string_view folder : kQuickScanFolders) anyFolder = anyFolder || FolderExists(folder);
    if (!anyFolder) result.errors.push_back({u"", NoSystemFolderText()});
    Log(kInfo, "Full scan completed");
    RecordScanFinished(result.threatsFound);
    return result;
}

Detection::ScanResult Engine::ScanPath(std::u16string_view path,
                                       const Detection::ScanOptions& options, bool* isFolder) {
    if (!initialized_) return {};
    using Target = Detection::ScanOptions::Target;
    // The one look at what the path names, unless the caller has looked
    // already; from there on the native path goes straight to the open.
    // What is not there, or cannot be looked at, is ScanFile's to answer.
    std::optional<std::filesystem::path> native = Platform::ToNative(path);
    // A target supplied by the caller counts only if the path has a native form. Without one it is
    // forced to kUnknown, which keeps the dereference of native below from touching an empty
    // optional.
    Target target = native ? options.target : Target::kUnknown;
    if (native && target == Target::kUnknown) {
        std::error_code ec;
        // status follows links, so a link to a folder is scanned as a folder. A missing path or a
        // failed look leaves target at kUnknown.
        const auto type = std::filesystem::status(*native, ec).type();
        if (type == std::filesystem::file_type::directory) {
            target = Target::kFolder;
        } else if (!ec && type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) {
            target = Target::kFile;
        }
    }
    // Set before the scan starts, so the caller has the answer whatever the scan returns. It is
    // not written when the engine is not initialized, because that case has already returned.
    if (isFolder != nullptr) *isFolder = target == Target::kFolder;
    const std::filesystem::path* at = target == Target::kUnknown ? nullptr : &*native;
    // This branch comes before the folder and file cases because both of those scan with the
    // engine's own scanner and signatures.
    if (!options.databases.empty()) return ScanPathWithDatabases(path, at, target == Target::kFolder, options);
    if (target == Target::kFolder) {
        Detection::ScanResult result = ScanFolderLogged(path, true, options, at);
        // Needed for the folder case only: the file case below ends in ScanFileLogged, which
        // records the scan itself.
        RecordScanFinished(result.threatsFound);
        return result;
    }
    return ScanFileLogged(path, at, options);
}

Detection::ScanResult Engine::ScanPathWithDatabases(std::u16string_view path, const std::filesystem::path* native,
                                                    bool folder, const Detection::ScanOptions& options) {
    // A database of this scan's own, from the files named; the machine's
    // stays what the other scans, the pipe and real-time protection use.
    std::vector<std::string> problems;
    const auto database = Detection::LoadGivenDatabases(options.databases, problems);
    Detection::ScanResult result;
    // Nothing is scanned when the named databases cannot be loaded. The problems come back as
    // errors with an empty path, since they belong to no scanned file.
    if (!database) {
        for (std::string& p : problems) result.errors.push_back({u"", "database " + p});
        return result;
    }
    Detection::FileScanner scanner(database);
    std::function<void(int)> progress;
    {
        // The callback is copied under the lock and used from the copy, so progressMutex_ is not
        // held during a scan that may take long. A callback set later does not affect this scan.
        std::lock_guard<std::mutex> guard(progressMutex_);
        progress = progressCallback_;
    }
    scanner.SetProgressCallback(std::move(progress));
    const std::string shown = Platform::Utf16UnitsToUtf8(path);
    if (folder) {
        Log(kInfo, "Scanning directory: " + shown);
        result = native != nullptr ? scanner.ScanDirectory(path, *native, true, options)
                                   : scanner.ScanDirectory(path, true, options);
        Log(kInfo, "Scan completed: " + std::to_string(result.filesScanned) + " files scanned, " +
                      std::to_string(result.threatsFound) + " threats found");
    } else {
        Log(kInfo, "Scanning file: " + shown);
        result = native != nullptr ? scanner.ScanFile(path, *native, options) : scanner.ScanFile(path, options);
        if (result.infected) Log(kWarn, "Threat detected in: " + shown + " - " + result.virusName);
    }
    // Both branches meet here, so a folder or a file counts as one finished scan, as it does with
    // the engine's own database.
    RecordScanFinished(result.threatsFound);
    return result;
}

}  // namespace Halvo::Core
