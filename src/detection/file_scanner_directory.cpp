// Folder scanning: the walk, the filter and the scan loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include "detection/file_scanner.h"
#include "platform/file_attributes.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Detection {
namespace {

namespace fs = std::filesystem;

template <typename Char>
Char LowerAscii(Char c) {
    return (c >= Char('A') && c <= Char('Z')) ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// The extension of a file name by Windows rules, lower-cased (ASCII).
template <typename Char>
std::basic_string<Char> LoweredExtension(std::basic_string_view<Char> name) {
    if (const size_t colon = name.find(Char(':')); colon != name.npos) name = name.substr(0, colon);
    if (name.size() <= 2 && name.find_first_not_of(Char('.')) == name.npos) return {};  // "." ".."
    const size_t at = name.rfind(Char('.'));
    if (at == name.npos || at == 0) return {};
    std::basic_string<Char> ext(name.substr(at));
    for (Char& c : ext) c = LowerAscii(c);
    return ext;
}

template <typename Char>
bool InTable(const std::basic_string<Char>& ext, const std::vector<std::string_view>& table) {
    for (std::string_view known : table) {
        if (known.size() != ext.size()) continue;
        bool same = true;
        for (size_t i = 0; i < known.size() && same; ++i) same = Char(known[i]) == ext[i];
        if (same) return true;
    }
    return false;
}

// `containers`: the content layer is on, so the files it opens are checked
// too.
template <typename Char>
bool IsScannedExtension(const std::basic_string<Char>& ext, bool containers) {
    if (ext.empty()) return true;
    return InTable(ext, FileScanner::ScannedExtensions()) ||
           (containers && InTable(ext, FileScanner::ContainerExtensions()));
}

bool HasSystemAttribute(const std::optional<std::uint32_t>& attributes) {
    return attributes && (*attributes & Platform::kFileAttributeSystem) != 0;
}

std::int64_t ElapsedMillis(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start)
               .count() /
           1000000;
}

// An entry's path below the scanned folder as the filter patterns see it:
// UTF-8, "/" between the names.
std::string FilterPath(const fs::path& relative) {
    std::string out;
    for (const fs::path& part : relative) {
        if (!out.empty()) out += '/';
        out += Platform::Utf16UnitsToUtf8(Platform::NativeToWide(part));
    }
    return out;
}

}  // namespace

const std::vector<std::string_view>& FileScanner::ScannedExtensions() {
    static const std::vector<std::string_view> kExtensions = {
        ".exe", ".dll", ".sys",  ".com", ".bat",  ".cmd", ".vbs",  ".js",  ".jar", ".scr", ".pif",
        ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".zip", ".rar", ".7z"};
    return kExtensions;
}

const std::vector<std::string_view>& FileScanner::ContainerExtensions() {
    static const std::vector<std::string_view> kExtensions = {
        ".gz",  ".tgz", ".tar",  ".bz2", ".tbz2", ".tbz",  ".xz",  ".txz",  ".lzma", ".cpio", ".cab",
        ".chm", ".msi", ".msg",  ".eml", ".mbox", ".mht",  ".mhtml", ".uue", ".hqx", ".rtf",
        ".odt", ".ods", ".odp",  ".docm", ".xlsm", ".pptm", ".dot", ".xlt",  ".pps"};
    return kExtensions;
}

bool FileScanner::ShouldScanPath(std::u16string_view path) const {
    std::error_code ec;
    if (const auto native = Platform::ToNative(path);
        native && HasSystemAttribute(Platform::ReadFileAttributes(*native, ec)))
        return false;
    // The last element: after "\" or "/" in engine paths, after "/" in native ones.
    const size_t sep = Platform::IsNativePath(path) ? path.rfind(u'/') : path.find_last_of(u"\\/");
    const std::u16string_view name = sep == path.npos ? path : path.substr(sep + 1);
    return IsScannedExtension(LoweredExtension(name), inside_.enabled);
}

namespace {

// Whether the name of `native` passes the extension filter.
bool HasScannedName(const fs::path& native, bool containers) {
    // The name after the last separator, in the native path's own units
    // ('/' on POSIX; '\\' or '/' on Windows).
    using Char = fs::path::value_type;
    constexpr Char kSeparators[] = {Char('/'), fs::path::preferred_separator, Char(0)};
    const std::basic_string_view<Char> full = native.native();
    const size_t sep = full.find_last_of(kSeparators);
    return IsScannedExtension(LoweredExtension(sep == full.npos ? full : full.substr(sep + 1)), containers);
}

}  // namespace

bool FileScanner::ShouldScanFile(const fs::path& native) const {
    if (!HasScannedName(native, inside_.enabled)) return false;
    std::error_code ec;
    return !HasSystemAttribute(Platform::ReadFileAttributes(native, ec));
}

FileScanner::FileOutcome FileScanner::CheckFile(const fs::path& native, ReadBuffer& buffer,
                                                std::uint64_t cap, bool allFiles) const {
    FileOutcome outcome;
    if (!allFiles && !HasScannedName(native, inside_.enabled)) {
        outcome.kind = FileOutcome::Kind::PassedOver;
        return outcome;
    }
    // The attributes are read from the open file (ShouldScanFile reads them
    // by path): one look-up of the name, not two.
    ScanResult content;
    outcome.kind = ScanContent(native, content, buffer, true, cap, outcome.size, &outcome.why);
    outcome.infected = content.infected;
    outcome.severity = content.severity;
    outcome.virusName = std::move(content.virusName);
    outcome.member = std::move(content.member);
    outcome.inside = std::move(content.partial);
    return outcome;
}

// Worker threads take the files of the list in turn, each with a read buffer
// of its own; the scanning thread takes the outcomes back in list order. A
// worker may run ahead of the scanning thread by any number of files: an
// outcome is small.
class FileScanner::ParallelChecks {
public:
    ParallelChecks(const FileScanner& scanner, const std::vector<fs::path>& files, unsigned threads,
                   std::uint64_t cap, bool allFiles)
        : scanner_(scanner), files_(files), cap_(cap), allFiles_(allFiles), outcomes_(files.size()), done_(files.size(), 0) {
        try {
            for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // No more threads to be had: those started do the work.
        }
    }
    ~ParallelChecks() {
        abandon_ = true;
        for (std::thread& worker : workers_) worker.join();
    }
    ParallelChecks(const ParallelChecks&) = delete;
    ParallelChecks& operator=(const ParallelChecks&) = delete;

    bool Started() const { return !workers_.empty(); }

    // The outcome of file `index`, once checked; nullopt when the workers
    // stopped before it (a stop request).
    std::optional<FileOutcome> Take(std::size_t index) {
        std::unique_lock<std::mutex> guard(mutex_);
        waiting_ = index;
        ready_.wait(guard, [&] { return done_[index] != 0 || finished_ == workers_.size(); });
        waiting_ = kNone;
        if (done_[index] == 0) return std::nullopt;
        return std::move(outcomes_[index]);
    }

private:
    void Work() {
        ReadBuffer buffer;
        while (!abandon_ && !scanner_.stopRequested_) {
            const std::size_t index = next_.fetch_add(1);
            if (index >= files_.size()) break;
            FileOutcome outcome;
            try {
                outcome = scanner_.CheckFile(files_[index], buffer, cap_, allFiles_);
            } catch (...) {
                outcome = FileOutcome();
            }
            std::lock_guard<std::mutex> guard(mutex_);
            outcomes_[index] = std::move(outcome);
            done_[index] = 1;
            // Only the outcome the scanning thread waits for wakes it.
            if (waiting_ == index) ready_.notify_one();
        }
        std::lock_guard<std::mutex> guard(mutex_);
        ++finished_;
        ready_.notify_one();
    }

    const FileScanner& scanner_;
    const std::vector<fs::path>& files_;
    const std::uint64_t cap_;
    const bool allFiles_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<FileOutcome> outcomes_;     // guarded by mutex_
    std::vector<unsigned char> done_;       // guarded by mutex_
    std::size_t finished_ = 0;              // workers returned; guarded by mutex_
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t waiting_ = kNone;           // the index taken now; guarded by mutex_
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> abandon_{false};
    std::vector<std::thread> workers_;
};

std::vector<fs::path> FileScanner::CollectFiles(const fs::path& folder, bool recursive,
                                                std::vector<WalkError>* errors,
                                                const ScanOptions* options, bool rootFound) {
    std::vector<fs::path> out;
    const PathFilter* filter = options != nullptr && !options->filter.Empty() ? &options->filter : nullptr;
    const auto native = [&folder](const fs::path& relative) { return relative.empty() ? folder : folder / relative; };
    try {
        Platform::FolderWalk::Options walkOptions;
        walkOptions.subfolders = recursive;
        // A folder scan looks into what is mounted below the folder too; the
        // listing's kinds are all it needs.
        walkOptions.stayOnVolume = false;
        walkOptions.readStatus = false;
        if (filter != nullptr) {
            // Excluded entries are not even examined: their status is not
            // read, an excluded folder is not listed.
            walkOptions.exclude = [filter, recursive](const fs::path& relative, bool isFolder) {
                return filter->Excluded(FilterPath(relative), recursive && isFolder);
            };
        }
        std::error_code ec;
        auto walk = Platform::FolderWalk::Open(folder, std::move(walkOptions), ec);
        if (!walk) {
            // A folder that is gone or no folder at all holds nothing to
            // report, unless it was found there a moment ago.
            const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
            if (errors != nullptr && (rootFound || !absent))
                errors->push_back({folder, "the folder cannot be listed: " + ec.message()});
            return out;
        }
        // Whether an include pattern took the folder at each depth (0: the
        // scanned folder) or one above it.
        std::vector<bool> included(1, false);
        while (const auto entry = walk->Next()) {
            if (entry->kind == Platform::WalkEntryKind::kError) {
                if (errors != nullptr) errors->push_back({native(entry->relativePath), Platform::WalkErrorText(*entry)});
                continue;
            }
            const bool isFolder = entry->kind == Platform::WalkEntryKind::kFolder;
            bool taken = true;
            if (filter != nullptr) {
                taken = included[entry->depth] || filter->include.empty() ||
                        filter->Included(FilterPath(entry->relativePath), recursive && isFolder);
                if (isFolder) {
                    included.resize(entry->depth + 2);
                    included[entry->depth + 1] = taken;
                }
            }
            if (taken && (entry->kind == Platform::WalkEntryKind::kRegularFile ||
                          entry->kind == Platform::WalkEntryKind::kLinkToFile))
                out.push_back(native(entry->relativePath));
        }
    } catch (...) {
        // Memory exhausted while listing: the files gathered so far are kept.
        if (errors != nullptr) errors->push_back({folder, "the walk broke off: out of memory"});
    }
    return out;
}

ScanResult FileScanner::ScanDirectory(std::u16string_view path, bool recursive,
                                      const ScanOptions& options) {
    if (const auto native = Platform::ToNative(path)) return ScanFolder(path, *native, recursive, options, false);
    // No place on this machine: nothing to scan.
    stopRequested_ = false;
    ScanResult result;
    result.success = true;
    return result;
}

ScanResult FileScanner::ScanDirectory(std::u16string_view path, const fs::path& native, bool recursive,
                                      const ScanOptions& options) {
    return ScanFolder(path, native, recursive, options, true);
}

ScanResult FileScanner::ScanFolder(std::u16string_view path, const fs::path& nativeRoot, bool recursive,
                                   const ScanOptions& options, bool rootFound) {
    ActiveScan active(*this);
    ScanResult result;
    result.success = true;
    stopRequested_ = false;
    const auto start = std::chrono::steady_clock::now();
    try {
        std::vector<WalkError> walkErrors;
        const std::vector<fs::path> files = CollectFiles(nativeRoot, recursive, &walkErrors, &options, rootFound);
        for (WalkError& error : walkErrors)
            result.errors.push_back({Platform::DisplayPath(path, error.path.lexically_relative(nativeRoot)), std::move(error.reason)});
        const std::uint64_t cap = ReadLimit(options);
        // Include patterns choose the files themselves: the extension rule
        // no longer applies.
        const bool allFiles = options.allFiles || !options.filter.include.empty();
        const std::uint64_t total = files.size();
        std::uint64_t processed = 0;
        ReadBuffer buffer;
        std::optional<ParallelChecks> parallel;
        const std::size_t threads = std::min<std::size_t>(options.jobs, files.size());
        if (threads > 1) parallel.emplace(*this, files, static_cast<unsigned>(threads), cap, allFiles);
        if (parallel && !parallel->Started()) parallel.reset();
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (stopRequested_) {
                result.success = false;
                break;
            }
            std::optional<FileOutcome> outcome = parallel ? parallel->Take(i) : CheckFile(files[i], buffer, cap, allFiles);
            if (!outcome) {
                result.success = false;
                break;
            }
            if (outcome->kind == FileOutcome::Kind::PassedOver) {
                ++result.passedOverByType;
                continue;
            }
            if (outcome->kind == FileOutcome::Kind::Excluded) continue;
            const auto shown = [&] { return Platform::DisplayPath(path, files[i].lexically_relative(nativeRoot)); };
            if (outcome->kind == FileOutcome::Kind::Unread && !outcome->why.empty())
                result.errors.push_back({shown(), std::move(outcome->why)});
            if (outcome->kind == FileOutcome::Kind::Checked) {
                ++result.filesScanned;
                if (outcome->size > cap)
                    result.partial.push_back({shown(), outcome->size, cap, {}, {}});
                for (PartialEntry& entry : outcome->inside) {
                    entry.filePath = shown();
                    result.partial.push_back(std::move(entry));
                }
                if (outcome->infected) {
                    ++result.threatsFound;
                    result.infected = true;
                    result.threats.push_back({shown(),
                                              std::move(outcome->virusName), outcome->severity,
                                              std::move(outcome->member)});
                }
            }
            ++processed;
            if (total != 0) ReportProgress(static_cast<int>(processed * 100 / total));
        }
    } catch (...) {
        result.success = false;
    }
    result.duration = ElapsedMillis(start);
    return result;
}

}  // namespace Halvo::Detection
