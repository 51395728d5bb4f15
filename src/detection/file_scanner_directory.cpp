// Folder scanning: the walk, the filter and the scan loop.
#include <chrono>
#include <system_error>

#include "detection/file_scanner.h"
#include "platform/file_attributes.h"
#include "platform/paths.h"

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
bool IsScannedExtension(const std::basic_string<Char>& ext) {
    if (ext.empty()) return true;
    for (std::string_view known : FileScanner::ScannedExtensions()) {
        if (known.size() != ext.size()) continue;
        bool same = true;
        for (size_t i = 0; i < known.size() && same; ++i) same = Char(known[i]) == ext[i];
        if (same) return true;
    }
    return false;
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

// Appends `entry` to `out` when it is a regular file (or a link to one); sets
// `*isFolder`, when asked, for a folder that is not reached through a link.
void TakeEntry(const fs::directory_entry& entry, std::vector<fs::path>& out, bool* isFolder,
               std::vector<FileScanner::WalkError>* errors) {
    std::error_code ec;
    const fs::file_status status = entry.status(ec);
    if (status.type() == fs::file_type::regular) {
        out.push_back(entry.path());
    } else if (ec && status.type() != fs::file_type::not_found && errors != nullptr) {
        // A dangling link or a vanished entry holds nothing to check; a
        // status refused (a folder that may be listed but not entered) hides
        // what may be a file.
        errors->push_back({entry.path(), "cannot be examined: " + ec.message()});
    }
    if (isFolder != nullptr) {
        std::error_code linkEc;
        *isFolder = !entry.is_symlink(linkEc) && !linkEc && entry.is_directory(linkEc) && !linkEc;
    }
}

// Whether a failure to list a folder is one to report: not for a folder
// that is gone or no folder at all.
bool ListingErrorCounts(const std::error_code& ec) {
    return ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
}

// The display path of `file`, found under `nativeRoot`, below `folder` as the
// caller spelled it.
std::u16string DisplayPath(std::u16string_view folder, const fs::path& nativeRoot,
                           const fs::path& file) {
    std::u16string out(folder);
    for (const fs::path& part : file.lexically_relative(nativeRoot))
        if (part != ".") out = Platform::JoinPath(out, Platform::NativeToWide(part));
    return out;
}

}  // namespace

const std::vector<std::string_view>& FileScanner::ScannedExtensions() {
    static const std::vector<std::string_view> kExtensions = {
        ".exe", ".dll", ".sys",  ".com", ".bat",  ".cmd", ".vbs",  ".js",  ".jar", ".scr", ".pif",
        ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".zip", ".rar", ".7z"};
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
    return IsScannedExtension(LoweredExtension(name));
}

bool FileScanner::ShouldScanFile(const fs::path& native) const {
    std::error_code ec;
    if (HasSystemAttribute(Platform::ReadFileAttributes(native, ec))) return false;
    const std::string_view full = native.native();
    const size_t sep = full.rfind('/');
    return IsScannedExtension(LoweredExtension(sep == full.npos ? full : full.substr(sep + 1)));
}

std::vector<fs::path> FileScanner::CollectFiles(const fs::path& folder, bool recursive,
                                                std::vector<WalkError>* errors) {
    std::vector<fs::path> out;
    const auto note = [errors](const fs::path& path, const char* what, const std::error_code& ec) {
        if (errors != nullptr && ListingErrorCounts(ec)) errors->push_back({path, what + ec.message()});
    };
    try {
        std::error_code ec;
        fs::directory_iterator root(folder, ec);
        if (ec) {
            note(folder, "the folder cannot be listed: ", ec);
            return out;
        }
        // Depth first: a subfolder is walked right after it is met, as a
        // recursive directory iteration does. A folder that cannot be listed
        // (or whose listing breaks off) is skipped; the walk goes on.
        struct Level {
            fs::directory_iterator it;
            fs::path folder;
        };
        std::vector<Level> stack;
        stack.push_back({std::move(root), folder});
        while (!stack.empty()) {
            Level& top = stack.back();
            if (top.it == fs::directory_iterator()) {
                stack.pop_back();
                continue;
            }
            const fs::directory_entry entry = *top.it;
            top.it.increment(ec);
            if (ec) {
                note(top.folder, "the folder listing broke off: ", ec);
                top.it = fs::directory_iterator();
            }
            bool isFolder = false;
            TakeEntry(entry, out, recursive ? &isFolder : nullptr, errors);
            if (isFolder) {
                fs::directory_iterator sub(entry.path(), ec);
                if (!ec)
                    stack.push_back({std::move(sub), entry.path()});
                else
                    note(entry.path(), "the folder cannot be listed: ", ec);
            }
        }
    } catch (...) {
        // Memory exhausted while listing: the files gathered so far are kept.
        if (errors != nullptr) errors->push_back({folder, "the walk broke off: out of memory"});
    }
    return out;
}

ScanResult FileScanner::ScanDirectory(std::u16string_view path, bool recursive) {
    ActiveScan active(*this);
    ScanResult result;
    result.success = true;
    stopRequested_ = false;
    const auto start = std::chrono::steady_clock::now();
    try {
        const auto nativeRoot = Platform::ToNative(path);
        std::vector<WalkError> walkErrors;
        const std::vector<fs::path> files =
            nativeRoot ? CollectFiles(*nativeRoot, recursive, &walkErrors) : std::vector<fs::path>();
        for (WalkError& error : walkErrors)
            result.errors.push_back({DisplayPath(path, *nativeRoot, error.path), std::move(error.reason)});
        const std::uint64_t total = files.size();
        std::uint64_t processed = 0;
        ReadBuffer buffer;
        for (const fs::path& file : files) {
            if (stopRequested_) {
                result.success = false;
                break;
            }
            if (!ShouldScanFile(file)) continue;
            ScanResult fileResult;
            std::string why;
            if (!ScanContent(file, fileResult, buffer, &why)) {
                if (!why.empty()) result.errors.push_back({DisplayPath(path, *nativeRoot, file), std::move(why)});
            } else {
                ++result.filesScanned;
                if (fileResult.infected) {
                    ++result.threatsFound;
                    result.infected = true;
                    result.threats.push_back({DisplayPath(path, *nativeRoot, file),
                                              std::move(fileResult.virusName), fileResult.severity});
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
