// halvo scan, halvo quick, halvo full: the scan commands, on the public C
// interface (with its extension exports for the list of infected files).
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "platform/file_attributes.h"
#include "platform/paths.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "progress.h"

namespace HalvoCli {
namespace {

namespace fs = std::filesystem;

// What the options of a scan command ask for.
struct ScanSettings {
    bool quarantine = false;  // --quarantine: each infected file is moved once reported
    unsigned jobs = 0;        // --jobs: threads checking files, 0 one per core
    bool allFiles = false;    // --all-files: every file of folders, whatever its extension
    bool typedOnly = false;   // --typed-only: the extension rule in native folders too
    std::uint64_t maxFileSize = 0;     // --max-filesize: bytes examined of each file, 0 the engine's limit
    std::vector<std::string> include;  // --include GLOB
    std::vector<std::string> exclude;  // --exclude GLOB
    std::vector<std::string> databases;  // -d, --database DB: instead of the machine's
};

// The option that brings in the files the extension rule passes over.
constexpr const char* kIncludePassedOver = "--all-files";

// The engine examines at most this much of a file; --max-filesize only lowers it.
constexpr std::uint64_t kEngineReadLimit = 100ull * 1024 * 1024;

// "104857600 bytes (100 MiB)" and the like.
std::string SizeText(std::uint64_t bytes) {
    std::string text = std::to_string(bytes) + " bytes";
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        text += " (" + std::to_string(bytes / (1024 * 1024)) + " MiB)";
    else if (bytes >= 1024 && bytes % 1024 == 0)
        text += " (" + std::to_string(bytes / 1024) + " KiB)";
    return text;
}

// A path of the emulated machine typed with '/' ("C:/Users/ana") as Windows
// writes it ("C:\\Users\\ana"), so that every line shows one form; other
// paths unchanged.
std::string WindowsSeparators(std::string path) {
    const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '/' || path[2] == '\\');
    if (drive)
        for (char& c : path)
            if (c == '/') c = '\\';
    return path;
}

// One run of a scan command: what it found, what failed, and how it shows.
class ScanRun {
public:
    ScanRun(const std::string& command, const ScanSettings& settings)
        : report_(command), quarantine_(settings.quarantine), progress_(ProgressLine::Wanted()), start_(std::chrono::steady_clock::now()) {
        options_.size = sizeof options_;
        options_.jobs = settings.jobs;
        options_.flags = settings.allFiles ? HALVO_SCAN_ALL_FILES : 0u;
        typedOnly_ = settings.typedOnly;
        limit_ = settings.maxFileSize == 0 ? kEngineReadLimit : std::min(settings.maxFileSize, kEngineReadLimit);
        options_.maxFileSize = limit_;
        for (const std::string& glob : settings.include) include_.push_back(ToUtf16(glob));
        for (const std::string& glob : settings.exclude) exclude_.push_back(ToUtf16(glob));
        for (const std::u16string& glob : include_) includePointers_.push_back(glob.c_str());
        for (const std::u16string& glob : exclude_) excludePointers_.push_back(glob.c_str());
        options_.include = includePointers_.data();
        options_.includeCount = static_cast<uint32_t>(includePointers_.size());
        options_.exclude = excludePointers_.data();
        options_.excludeCount = static_cast<uint32_t>(excludePointers_.size());
        options_.onPartial = OnPartial;
        options_.onMemberThreat = OnMemberThreat;
        options_.onMemberPartial = OnMemberPartial;
        options_.onPassedOver = OnPassedOver;
        for (const std::string& db : settings.databases) databases_.push_back(ToUtf16(WindowsSeparators(db)));
        for (const std::u16string& db : databases_) databasePointers_.push_back(db.c_str());
        options_.databases = databasePointers_.data();
        options_.databaseCount = static_cast<uint32_t>(databasePointers_.size());
        report_.Doc()["threats"] = nlohmann::json::array();
        report_.Doc()["skipped"] = nlohmann::json::array();
        report_.Doc()["partial"] = nlohmann::json::array();
        report_.Doc()["maxFileSize"] = limit_;
    }

    // Scans the files and folders named on the command line, in order.
    int ScanPaths(const std::vector<std::string>& paths) {
        for (std::size_t i = 0; i < paths.size() && !engineFailed_; ++i)
            ScanOne(WindowsSeparators(paths[i]), i, paths.size());
        return Finish();
    }

    // A quick (HALVO_QUICK_SCAN) or full (HALVO_FULL_SCAN) scan of the system.
    int ScanSystem(int32_t kind) {
        const char* what = kind == HALVO_QUICK_SCAN ? "quick scan" : "full scan";
        systemScan_ = true;
        const auto drive = Halvo::Platform::ToNative(u"C:\\");
        systemDrive_ = drive ? drive->string() : std::string();
        report_.Doc()["systemDrive"] = systemDrive_;
        if (!EnsureEngine()) return Finish();
        progress_.Begin(0, 1, std::string(what) + " of C:\\ (" + systemDrive_ + ")", 0);
        ScanResultC result;
        std::memset(&result, 0, sizeof result);
        callErrors_ = 0;
        HalvoEngine_ScanSystemWith(kind, &options_, &result, ProgressLine::OnProgress, OnThreat, OnError, this);
        if (!result.success && callErrors_ == 0)
            Error("", std::string("the ") + what +
                          " did not run to its end (a system folder's status cannot be read); see " +
                          LogFileText());
        filesScanned_ += result.filesScanned;
        threatsFound_ += result.threatsFound;
        progress_.Settle(filesScanned_);
        return Finish();
    }

private:
    // Called from inside the export: nothing may be thrown back into it.
    static void OnThreat(const halvo_char16_t* path, const char* virusName, int32_t severity,
                         void* context) noexcept {
        try {
            static_cast<ScanRun*>(context)->Threat(ToUtf8(path), virusName, severity, path);
        } catch (const std::exception&) {
            static_cast<ScanRun*>(context)->lostThreats_ = true;
        }
    }

    static void OnPartial(const halvo_char16_t* path, uint64_t size, uint64_t examined,
                          void* context) noexcept {
        try {
            static_cast<ScanRun*>(context)->Partial(ToUtf8(path), size, examined);
        } catch (const std::exception&) {
            static_cast<ScanRun*>(context)->lostThreats_ = true;
        }
    }

    static void OnMemberThreat(const halvo_char16_t* path, const char* member, const char* virusName,
                               int32_t severity, void* context) noexcept {
        try {
            static_cast<ScanRun*>(context)->Threat(ToUtf8(path), virusName, severity, path, member);
        } catch (const std::exception&) {
            static_cast<ScanRun*>(context)->lostThreats_ = true;
        }
    }

    static void OnMemberPartial(const halvo_char16_t* path, const char* member, const char* reason,
                                void* context) noexcept {
        try {
            static_cast<ScanRun*>(context)->MemberPartial(ToUtf8(path), member, reason);
        } catch (const std::exception&) {
            static_cast<ScanRun*>(context)->lostThreats_ = true;
        }
    }

    static void OnPassedOver(uint64_t files, void* context) noexcept {
        static_cast<ScanRun*>(context)->passedOver_ += files;
    }

    // A container of which a member (or the whole, `member` empty) could not
    // be opened or decoded whole: what it holds there was not matched.
    void MemberPartial(const std::string& path, const std::string& member, const std::string& reason) {
        nlohmann::json entry = {{"path", path}, {"reason", reason}};
        if (!member.empty()) entry["member"] = member;
        report_.Doc()["partial"].push_back(std::move(entry));
        if (Output().json) return;
        progress_.Interrupt([&] {
            std::cerr << "halvo: " << Printable(member.empty() ? path : path + "!" + member)
                      << ": examined only in part: " << Printable(reason) << std::endl;
        });
    }

    // A file longer than the bytes examined: what lies past them was not
    // matched. Said also with --quiet, as an infection would be.
    void Partial(const std::string& path, std::uint64_t size, std::uint64_t examined) {
        report_.Doc()["partial"].push_back({{"path", path}, {"size", size}, {"examined", examined}});
        if (Output().json) return;
        progress_.Interrupt([&] {
            std::cerr << "halvo: " << Printable(path) << ": examined only in part: the first "
                      << SizeText(examined) << " of " << size << " bytes" << std::endl;
        });
    }

    // `halvo scan -`: standard input, read into memory up to the limit (the
    // rest is read and counted, so that the writer is not cut off).
    void ScanStandardInput(std::size_t index, std::size_t count) {
        std::string content;
        std::uint64_t size = 0;
        Halvo::Platform::SetStandardInputBinary();
        try {
            std::vector<char> piece(256 * 1024);
            for (;;) {
                const std::size_t n = std::fread(piece.data(), 1, piece.size(), stdin);
                if (n == 0) break;
                const std::uint64_t room = limit_ - std::min<std::uint64_t>(content.size(), limit_);
                content.append(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
                size += n;
            }
        } catch (const std::bad_alloc&) {
            Error("stdin", "out of memory while reading standard input");
            return;
        }
        if (std::ferror(stdin)) {
            Error("stdin", "standard input cannot be read");
            return;
        }
        if (size == 0) {
            Skip("stdin", "empty input, nothing to scan");
            return;
        }
        if (!EnsureEngine()) return;
        progress_.Begin(index, count, "stdin", filesScanned_);
        ScanResultC result;
        std::memset(&result, 0, sizeof result);
        // The engine sees the bytes examined only: the part past them is
        // reported here, with the length counted.
        HalvoScanOptionsC options = options_;
        options.onPartial = nullptr;
        callErrors_ = 0;
        HalvoEngine_ScanBuffer(content.data(), content.size(), u"stdin", &options, &result, OnThreat, OnError,
                               this);
        if (!result.success && callErrors_ == 0) {
            Error("stdin", "the engine could not scan standard input; see " + LogFileText());
            return;
        }
        if (size > content.size()) Partial("stdin", size, content.size());
        filesScanned_ += result.filesScanned;
        threatsFound_ += result.threatsFound;
        progress_.Settle(filesScanned_);
    }

    // A path the engine could not check (null: none in particular, such as
    // an engine without signatures, after which no further path is tried).
    static void OnError(const halvo_char16_t* path, const char* reason, void* context) noexcept {
        auto* run = static_cast<ScanRun*>(context);
        try {
            ++run->callErrors_;
            run->Error(path == nullptr ? std::string() : ToUtf8(path), reason);
            if (path == nullptr && !run->systemScan_) run->engineFailed_ = true;
        } catch (const std::exception&) {
            run->lostErrors_ = true;
        }
    }

    // A threat in the file `path`, or inside it at `member` when it is a
    // container (the file is what --quarantine moves).
    void Threat(const std::string& path, const std::string& name, int32_t severity,
                const halvo_char16_t* wide, const std::string& member = std::string()) {
        nlohmann::json entry = {{"path", path}, {"virusName", name}, {"severity", severity}};
        if (!member.empty()) entry["member"] = member;
        report_.Doc()["threats"].push_back(std::move(entry));
        progress_.Interrupt([&] {
            if (!Output().json)
                std::cout << Printable(member.empty() ? path : path + "!" + member) << ": " << Printable(name)
                          << " (severity " << severity << ")" << std::endl;
            if (quarantine_) QuarantineReported(wide, report_, report_.Doc()["threats"].back());
        });
    }

    // Starts the engine on first use; after a failure (reported once) the
    // remaining paths are not tried.
    bool EnsureEngine() {
        if (!engineStarted_ && !engineFailed_) {
            engineStarted_ = StartEngine(&report_);
            engineFailed_ = !engineStarted_;
        }
        return engineStarted_;
    }

    // Checks what `path` names before the engine is started for it: a name
    // the engine cannot take, nothing there, or something that is neither a
    // file nor a folder is told here; what the scan itself cannot read, the
    // engine names through its error callback.
    void ScanOne(const std::string& path, std::size_t index, std::size_t count) {
        if (path == "-") {
            ScanStandardInput(index, count);
            return;
        }
        const auto wide = Halvo::Platform::TryUtf8ToUtf16(path);
        if (!wide) {
            Error(path, "the name is not valid UTF-8; scan the folder that holds it instead");
            return;
        }
        const auto native = Halvo::Platform::ToNative(*wide);
        if (!native) {
            Error(path, "not a path on this machine (\\\\server\\share and X:relative forms "
                                "are not supported)");
            return;
        }
        // The one look at the path: the engine is told what was found and
        // opens it without looking again.
        std::error_code ec;
        const auto status = Halvo::Platform::ReadPathStatus(*native, ec);
        if (!status) {
            Error(path, ec == std::errc::no_such_file_or_directory ? ec.message()
                                                                   : "cannot be examined: " + ec.message());
            return;
        }
        using Kind = Halvo::Platform::PathStatus::Kind;
        const bool folder = status->kind == Kind::kFolder;
        if (status->kind == Kind::kOther) {
            Error(path, "not a regular file or a folder");
            return;
        }
        // A file that cannot be opened, or a folder that cannot be listed, is
        // the engine's to report: its error callback names the reason.
        if (!folder && status->size == 0) {
            Skip(path, "empty file, nothing to scan");
            return;
        }

        if (!EnsureEngine()) return;
        progress_.Begin(index, count, path, filesScanned_);
        ScanResultC result;
        std::memset(&result, 0, sizeof result);
        callErrors_ = 0;
        // A Linux name says nothing of what a file is: in a native folder
        // every regular file is checked, unless --typed-only asks for the
        // extension rule that Windows-form paths keep.
        HalvoScanOptionsC options = options_;
        options.flags |= folder ? HALVO_SCAN_FOLDER : HALVO_SCAN_FILE;
        if (folder && !typedOnly_ && Halvo::Platform::IsNativePath(*wide)) options.flags |= HALVO_SCAN_ALL_FILES;
        HalvoEngine_ScanPathWith(wide->c_str(), &options, &result, ProgressLine::OnProgress, OnThreat, OnError,
                                 this);
        if (!result.success && callErrors_ == 0) {
            Error(path, folder ? "the folder scan did not run to its end; see " + LogFileText()
                               : "cannot be read (it changed or vanished during the scan)");
            return;
        }
        filesScanned_ += result.filesScanned;
        threatsFound_ += result.threatsFound;
        progress_.Settle(filesScanned_);
    }

    // Errors and notes clear the progress line first.
    void Error(const std::string& path, const std::string& reason) {
        progress_.Interrupt([&] { report_.Error(path, reason); });
    }

    void Skip(const std::string& path, const std::string& reason) {
        report_.Doc()["skipped"].push_back({{"path", path}, {"reason", reason}});
        if (!Output().json) progress_.Interrupt([&] { Report::Note(Printable(path) + ": " + reason); });
    }

    int Finish() {
        if (engineStarted_) HalvoEngine_Shutdown();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_)
                                 .count();
        const int status = threatsFound_ > 0 ? kExitThreats : report_.HasErrors() ? kExitError : kExitClean;
        progress_.Stop();
        if (lostThreats_) report_.Error("", "out of memory: not every infected file could be listed");
        if (lostErrors_) report_.Error("", "out of memory: not every path that went unchecked could be listed");
        report_.Doc()["filesScanned"] = filesScanned_;
        report_.Doc()["threatsFound"] = threatsFound_;
        report_.Doc()["passedOverByType"] = passedOver_;
        report_.Doc()["includePassedOver"] = kIncludePassedOver;
        report_.Doc()["duration"] = elapsed;
        if (!Output().json && !Output().quiet) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(elapsed) / 1000);
            if (!systemDrive_.empty()) std::cout << "System drive: C:\\ = " << Printable(systemDrive_) << "\n";
            std::cout << "Files scanned: " << filesScanned_ << "\n"
                      << "Threats found: " << threatsFound_ << "\n";
            if (passedOver_ > 0)
                std::cout << "Passed over by type: " << passedOver_
                          << " (their extensions are not among those checked; " << kIncludePassedOver
                          << " checks them)\n";
            if (report_.ErrorCount() > 0) std::cout << "Errors: " << report_.ErrorCount() << "\n";
            std::cout << "Time: " << seconds << std::endl;
        }
        return report_.Finish(status);
    }

    Report report_;
    HalvoScanOptionsC options_{};
    bool typedOnly_ = false;
    std::uint64_t limit_ = kEngineReadLimit;  // bytes examined of each file
    std::vector<std::u16string> include_;
    std::vector<std::u16string> exclude_;
    std::vector<const halvo_char16_t*> includePointers_;  // into include_
    std::vector<const halvo_char16_t*> excludePointers_;  // into exclude_
    std::vector<std::u16string> databases_;
    std::vector<const halvo_char16_t*> databasePointers_;  // into databases_
    const bool quarantine_;  // --quarantine: each infected file is moved once reported
    ProgressLine progress_;
    const std::chrono::steady_clock::time_point start_;
    bool engineStarted_ = false;
    bool engineFailed_ = false;
    bool lostThreats_ = false;
    bool lostErrors_ = false;
    bool systemScan_ = false;
    // Errors the engine reported during the current scan call.
    std::size_t callErrors_ = 0;
    std::uint64_t filesScanned_ = 0;
    std::uint64_t threatsFound_ = 0;
    // Files of folders the extension rule passed over, summed over the scans.
    std::uint64_t passedOver_ = 0;
    std::string systemDrive_;
};

constexpr const char* kExitStatusText =
    "Exit status: 0 nothing found, 1 a threat was found (also when some paths\n"
    "failed), 2 an error and no threat.";

constexpr const char* kSystemDriveText =
    "Drive C: is <machine root>/drive_c, or HALVO_DRIVE_C: a mounted Windows\n"
    "volume or a Wine prefix's drive_c. Output as for `halvo scan`.\n";

// The options every scan command takes, into `settings`.
void AddScanOptions(CLI::App& command, ScanSettings& settings) {
    AddOutputFlags(command, true);
    command.add_flag("--quarantine", settings.quarantine,
                     "Move each infected file into the quarantine once it is reported (halvo quarantine)");
    command.add_option("-j,--jobs", settings.jobs,
                       "Files checked at once, on as many threads (default: one per processor core); "
                       "the output is the same for any number")
        ->check(CLI::Range(1u, 4096u));
    command.add_flag("--typed-only", settings.typedOnly,
                     "In native folders too, check only the files the extension rule takes "
                     "(Windows-form paths always use it unless --all-files)");
    command.add_flag("--all-files", settings.allFiles,
                     "In folders, check every regular file whatever its extension "
                     "(system files are still skipped)");
    const auto glob = CLI::Validator(
        [](const std::string& text) { return text.empty() ? std::string("an empty pattern matches nothing") : std::string(); },
        "");
    command.add_option("--exclude", settings.exclude,
                       "Leave out the files and folders below a scanned folder that GLOB matches "
                       "(repeatable; *, ?, ** and a trailing / for folders; they are not opened)")
        ->type_name("GLOB")
        ->check(glob)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command.add_option("--include", settings.include,
                       "In folders, check only the files that GLOB matches, or that lie in a "
                       "folder it matches (repeatable)")
        ->type_name("GLOB")
        ->check(glob)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command.add_option("--max-filesize", settings.maxFileSize,
                       "Examine at most SIZE bytes of each file (K, M, G suffixes are KiB, MiB, GiB; "
                       "at most and by default 100M); longer files are reported as examined in part")
        ->type_name("SIZE")
        // Before the size conversion, which would take "-1" round to the
        // largest value and an overflowing one to its remainder.
        ->check(CLI::Validator(
            [](const std::string& text) {
                const auto digits = text.find_first_not_of(" \t");
                if (digits != std::string::npos && (text[digits] == '-' || text[digits] == '+'))
                    return std::string("SIZE is a number of bytes, 1 or more (K, M, G suffixes), not " + text);
                std::uint64_t number = 0;
                const char* begin = text.data() + (digits == std::string::npos ? text.size() : digits);
                if (std::from_chars(begin, text.data() + text.size(), number).ec == std::errc::result_out_of_range)
                    return std::string("SIZE " + text + " is too large");
                return std::string();
            },
            ""))
        ->transform(CLI::AsSizeValue(false))
        ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace

void AddScanCommands(CLI::App& app, int& exitCode) {
    auto paths = std::make_shared<std::vector<std::string>>();
    auto settings = std::make_shared<ScanSettings>();
    CLI::App* scan = app.add_subcommand("scan", "Scan files and folders (folders with their subfolders)");
    scan->add_option("PATH", *paths,
                     "Files or folders: native paths (/home/ana/Downloads, relative ones) or "
                     "paths of the emulated machine (C:\\Users)")
        ->required();
    AddScanOptions(*scan, *settings);
    scan->add_option("-d,--database", settings->databases,
                     "Scan with this signature database instead of the machine's (repeatable, in order): "
                     "a virus.db, a signature pack (.hsp) or a text source (.hdb, .hsb, .ndb, line form)")
        ->type_name("DB")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    scan->footer(std::string(
                     "Lists each infected file as `PATH: THREAT (severity N)`, then the files\n"
                     "scanned, the threats found and the time. A file named here is always\n"
                     "checked; in native folders (/home/ana) every regular file is checked;\n"
                     "in folders of the emulated machine (C:\\Users, or with --typed-only),\n"
                     "files without an extension or with one of .exe .dll .sys .com .bat\n"
                     ".cmd .vbs .js .jar .scr .pif .doc .docx .xls .xlsx .ppt .pptx .pdf .zip\n"
                     ".rar .7z are checked, and so are the containers Halvo opens (.gz .tgz\n"
                     ".tar .bz2 .xz .cab .msi .eml .msg .rtf .odt ..., see halvo(1)) unless\n"
                     "scan.scanArchives is false; the others are counted as passed over by type.\n"
                     "Files with the Windows system attribute are skipped (--all-files\n"
                     "checks every extension; --include and --exclude choose by the path\n"
                     "below the folder). PATH - reads\n"
                     "standard input, reported as `stdin`. At most 100 MiB (--max-filesize)\n"
                     "of a file is examined; a longer one is reported as examined in part.\n"
                     "On a terminal a progress line shows on stderr.\n") +
                 kExitStatusText);
    scan->callback([paths, settings, &exitCode] { exitCode = ScanRun("scan", *settings).ScanPaths(*paths); });

    CLI::App* quick = app.add_subcommand(
        "quick", "Quick scan: the files directly inside the system folders of drive C:");
    AddScanOptions(*quick, *settings);
    quick->footer(std::string("Scans, without their subfolders: C:\\Windows\\System32,\n"
                              "C:\\Windows\\SysWOW64, C:\\Program Files, C:\\Program Files (x86)\n"
                              "and C:\\Users.\n") +
                  kSystemDriveText + kExitStatusText);
    quick->callback([settings, &exitCode] { exitCode = ScanRun("quick", *settings).ScanSystem(HALVO_QUICK_SCAN); });

    CLI::App* full = app.add_subcommand("full", "Full scan: the whole of drive C: with its subfolders");
    AddScanOptions(*full, *settings);
    full->footer(std::string(kSystemDriveText) + kExitStatusText);
    full->callback([settings, &exitCode] { exitCode = ScanRun("full", *settings).ScanSystem(HALVO_FULL_SCAN); });
}

}  // namespace HalvoCli
