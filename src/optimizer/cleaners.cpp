// The file-deleting phases: temporary files, logs, dumps, caches.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "optimizer/system_optimizer.h"
#include "optimizer/wildcard.h"
#include "platform/folder_walk.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Optimizer {
namespace {

constexpr std::u16string_view kMemoryDump = u"C:\\Windows\\MEMORY.DMP";

struct BrowserCache {
    std::u16string_view browser;
    std::u16string_view suffix;
};

constexpr BrowserCache kBrowserCaches[] = {
    {u"Chrome", u"\\Google\\Chrome\\User Data\\Default\\Cache"},
    {u"Firefox", u"\\Mozilla\\Firefox\\Profiles"},
    {u"Edge", u"\\Microsoft\\Edge\\User Data\\Default\\Cache"},
};

[[noreturn]] void ThrowLocationError(std::string_view what, std::u16string_view location,
                                      const std::filesystem::path& native, std::error_code ec) {
    throw std::filesystem::filesystem_error(std::string(what) + Platform::Utf16ToUtf8(location), native,
                                            ec);
}

// The type of `native` without following a link in its last component.
// Not-found (a missing entry or a missing folder on the way) is no error;
// any other failure is raised, naming the location.
std::filesystem::file_type QueryLocation(std::u16string_view location,
                                         const std::filesystem::path& native) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(native, ec);
    if (status.type() == std::filesystem::file_type::not_found) return status.type();
    if (ec) ThrowLocationError("cannot query the status of ", location, native, ec);
    return status.type();
}

// True when `path` is `folder` or lies below it; both absolute and normal.
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // a trailing separator
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

bool SystemOptimizer::IsExcludedPath(std::u16string_view path) const {
    return std::any_of(excludedPaths_.begin(), excludedPaths_.end(),
                       [&](const std::u16string& prefix) { return path.starts_with(prefix); });
}

std::vector<std::filesystem::path> SystemOptimizer::RealProtectedFolders() const {
    std::vector<std::filesystem::path> folders;
    for (const std::u16string& prefix : protectedPaths_) {
        const auto native = Platform::ToNative(prefix);
        if (!native) continue;
        // Spelled as the walk spells the folders it cleans: on Windows a
        // "C:\Windows\System32" as written would not match the system's own
        // spelling of that folder.
        folders.push_back(Platform::RealLocation(*native));
    }
    return folders;
}

bool SystemOptimizer::MayDelete(std::u16string_view path, const std::filesystem::path& realPath,
                                const std::vector<std::filesystem::path>& protectedFolders) const {
    for (const std::u16string& prefix : protectedPaths_)
        if (path.starts_with(prefix)) return false;
    if (IsExcludedPath(path)) return false;
    // The text test above is exact, as the prefixes are written; the folders
    // resolve ignoring case and through links, so "c:\windows\system32\x" or
    // a link to System32 on the way is caught here.
    return std::none_of(protectedFolders.begin(), protectedFolders.end(),
                        [&](const std::filesystem::path& folder) { return IsWithin(realPath, folder); });
}

bool SystemOptimizer::SafeDeleteFile(std::u16string_view path) {
    const auto native = Platform::ToNative(path);
    if (!native || native->filename().empty()) return false;
    const auto real = Platform::RealLocation(native->parent_path()) / native->filename();
    if (!MayDelete(path, real, RealProtectedFolders())) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(*native, ec))) return false;
    return !Platform::RemoveFileNoFollow(path);
}

CleanupTotals SystemOptimizer::CleanDirectory(std::u16string_view folder, std::u16string_view pattern,
                                              bool subfolders) {
    CleanupTotals totals;
    const auto native = Platform::ToNative(folder);
    if (!native) return totals;
    if (QueryLocation(folder, *native) == std::filesystem::file_type::not_found) return totals;
    if (IsExcludedPath(folder)) return totals;

    std::error_code ec;
    Platform::FolderWalk::Options options;
    options.subfolders = subfolders;
    auto walk = Platform::FolderWalk::OpenFromDrive(folder, std::move(options), ec);
    if (!walk) return totals;  // not a folder, a link on the way, or not readable
    const auto protectedFolders = RealProtectedFolders();

    // What cannot be listed or examined is passed over, as a file that
    // cannot be deleted is.
    while (const auto next = walk->Next()) {
        const Platform::WalkEntry& entry = *next;
        if (entry.kind != Platform::WalkEntryKind::kRegularFile &&
            entry.kind != Platform::WalkEntryKind::kLinkToFile)
            continue;
        if (!MatchesWildcard(pattern, Platform::NativeToWide(entry.relativePath.filename()))) continue;
        const std::u16string path = Platform::DisplayPath(folder, entry.relativePath);
        if (!MayDelete(path, walk->RealFolder() / entry.relativePath, protectedFolders)) continue;
        if (!walk->RemoveCurrent()) {
            totals.bytesFreed += entry.size;
            ++totals.filesDeleted;
        }
    }
    return totals;
}

CleanupTotals SystemOptimizer::CleanUserTemp() {
    std::error_code ec;
    const auto temp = Platform::TempPath(ec);
    if (!temp) return {};
    return CleanDirectory(*temp, u"*.*", true);
}

CleanupTotals SystemOptimizer::CleanSystemLogs() {
    CleanupTotals totals = CleanDirectory(u"C:\\Windows\\Logs", u"*.log", true);
    // Under a protected prefix: the guard refuses every file there.
    totals += CleanDirectory(u"C:\\Windows\\System32\\LogFiles", u"*.log", true);
    return totals;
}

CleanupTotals SystemOptimizer::CleanCrashDumps() {
    CleanupTotals totals = CleanDirectory(u"C:\\Windows\\Minidump", u"*.dmp", false);

    const auto native = Platform::ToNative(kMemoryDump);
    if (!native) return totals;
    const auto type = QueryLocation(kMemoryDump, *native);
    if (type == std::filesystem::file_type::not_found) return totals;
    std::error_code ec;
    std::uint64_t size = 0;
    if (type == std::filesystem::file_type::symlink) {
        // A link there is removed as a link, and only when it points at a
        // file; what it frees is the link's own size.
        if (!std::filesystem::is_regular_file(std::filesystem::status(*native, ec))) return totals;
        const auto target = std::filesystem::read_symlink(*native, ec);
        if (ec) ThrowLocationError("cannot read the size of ", kMemoryDump, *native, ec);
        // The link's own size is its target as stored: bytes on POSIX,
        // UTF-16 units on Windows.
        size = target.native().size() * sizeof(std::filesystem::path::value_type);
    } else {
        size = std::filesystem::file_size(*native, ec);
        if (ec) ThrowLocationError("cannot read the size of ", kMemoryDump, *native, ec);
    }
    if (SafeDeleteFile(kMemoryDump)) totals += CleanupTotals{size, 1};
    return totals;
}

CleanupTotals SystemOptimizer::CleanThumbnailCache() {
    std::error_code ec;
    const auto local = Platform::LocalAppData(ec);
    if (!local) return {};
    return CleanDirectory(*local + u"\\Microsoft\\Windows\\Explorer", u"thumbcache_*.db", false);
}

CleanupTotals SystemOptimizer::CleanTemporaryFiles() {
    CleanupTotals totals = CleanDirectory(u"C:\\Windows\\Temp", u"*.*", true);
    totals += CleanUserTemp();
    totals += CleanDirectory(u"C:\\Windows\\Prefetch", u"*.pf", false);
    totals += CleanSystemLogs();
    totals += CleanCrashDumps();
    totals += CleanThumbnailCache();
    totals += CleanDirectory(u"C:\\Windows\\Downloaded Program Files", u"*.*", false);
    return totals;
}

CleanupTotals SystemOptimizer::CleanBrowserCache(std::u16string_view browser) {
    std::error_code ec;
    const auto local = Platform::LocalAppData(ec);
    if (!local) return {};
    const auto match = std::find_if(std::begin(kBrowserCaches), std::end(kBrowserCaches),
                                    [&](const BrowserCache& c) { return c.browser == browser; });
    if (match == std::end(kBrowserCaches)) return {};
    const std::u16string folder = *local + std::u16string(match->suffix);
    const auto native = Platform::ToNative(folder);
    if (!native || QueryLocation(folder, *native) == std::filesystem::file_type::not_found) return {};
    return CleanDirectory(folder, u"*.*", true);
}

CleanupTotals SystemOptimizer::CleanBrowserData() {
    CleanupTotals totals;
    for (const BrowserCache& cache : kBrowserCaches) totals += CleanBrowserCache(cache.browser);
    return totals;
}

}  // namespace Halvo::Optimizer
