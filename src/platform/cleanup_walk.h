// Walking a folder to delete files in it without ever following a link.
//
// A location is reached from the root of its drive one folder at a time,
// and no link (on Windows: no reparse point) is followed on the way, so a
// folder higher up that someone swapped for a link leads nowhere. The walk
// holds each folder it visits open and reaches every entry relative to that
// open folder, so a folder swapped for a link while the walk runs is not
// entered, and a removal always removes the entry that was listed, never
// what a link points to. Nor does the walk leave the volume of the location:
// a folder below it that is another volume's mount point is not entered.
#ifndef HALVO_PLATFORM_CLEANUP_WALK_H_
#define HALVO_PLATFORM_CLEANUP_WALK_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

enum class CleanupEntryKind {
    kRegularFile,
    kLinkToFile,  // a symbolic link whose target is a regular file
    kFolder,
    kOther,       // links to folders, dangling links, devices, sockets...
};

struct CleanupEntry {
    std::filesystem::path relativePath;  // below the walked folder, native
    CleanupEntryKind kind = CleanupEntryKind::kOther;
    // Bytes of the entry itself: a file's size, a link's own size (never its
    // target's).
    std::uint64_t size = 0;
};

// A depth-first walk of one folder, optionally of its whole subtree; each
// folder entry is returned before what it holds. Links to folders are
// returned but never entered. Movable, not copyable; one thread at a time.
class CleanupWalk {
public:
    // Opens `folder` (a wide path, see ToNative) for the walk: from the root
    // of its drive ("X:\"; the file-system root for a native path), each
    // folder on the way is entered without following a link. Fails with the
    // OS error; a link anywhere below that root, `folder` itself included,
    // is refused like anything that is not a folder (not_a_directory, or
    // too_many_symbolic_link_levels on some systems); a path that does not
    // resolve is no_such_file_or_directory.
    static std::optional<CleanupWalk> Open(std::u16string_view folder, bool subfolders, std::error_code& ec);

    CleanupWalk(CleanupWalk&&) noexcept;
    CleanupWalk& operator=(CleanupWalk&&) noexcept;
    ~CleanupWalk();

    // The folder as opened, as the system names it (the drive's own folder
    // resolved).
    const std::filesystem::path& RealFolder() const;

    // The next entry. nullopt at the end (ec clear) or when listing a folder
    // or reading an entry's status failed (ec set); the walk is over either
    // way. Entries that vanish while the walk runs are passed over. A folder
    // on another volume is returned as kOther and not entered.
    std::optional<CleanupEntry> Next(std::error_code& ec);

    // Removes the entry that Next returned last, unless it is a folder
    // (is_a_directory). A link is removed itself. The OS error when it
    // cannot be removed; invalid_argument when there is no such entry.
    std::error_code RemoveCurrent();

private:
    struct Impl;
    explicit CleanupWalk(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Removes the file (or link) at `path` (a wide path, see ToNative), never a
// folder, reaching it from the root of its drive like CleanupWalk: no link
// is followed, in the last component or on the way. The OS error when it
// cannot.
std::error_code RemoveFileNoFollow(std::u16string_view path);

// Where the native path `native` really is, spelled as RealFolder spells a
// walked folder: links followed and, on Windows, the names as the file
// system holds them (their case, long names); a part that does not exist is
// kept as written. Paths that are compared with RealFolder's, to tell
// whether one lies in the other, are resolved with this. When nothing of
// it can be resolved, the path made normal.
std::filesystem::path RealLocation(const std::filesystem::path& native);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_CLEANUP_WALK_H_
