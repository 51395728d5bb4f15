// Walking a folder tree without ever following a link: the one walk behind
// folder scans, the real-time sweep, the clean-up run and the quarantine
// listing.
//
// The walk holds each folder it visits open and reaches every entry relative
// to that open folder, so a folder swapped for a link while the walk runs is
// not entered, and a removal always removes the entry that was listed, never
// what a link points to. Links (on Windows: every reparse point, junctions
// and mount points included) are returned as entries but never entered.
// Unless told otherwise the walk does not leave the volume of its folder: a
// folder below it that is another volume's mount point is not entered.
// An entry that cannot be examined and a folder that cannot be listed come
// back as an error entry each; the walk goes on with the rest.
#ifndef HALVO_PLATFORM_FOLDER_WALK_H_
#define HALVO_PLATFORM_FOLDER_WALK_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

enum class WalkEntryKind {
    kRegularFile,
    kLinkToFile,  // a symbolic link whose target is a regular file
    kFolder,      // a folder of the walk's volume, not a link
    kOther,       // links to folders, dangling links, other volumes' folders, devices, sockets...
    kError,       // what could not be examined or listed; see WalkEntry::failure
};

enum class WalkFailure {
    kNone,
    kCannotList,       // a folder that the walk met cannot be opened or listed
    kListingBrokeOff,  // reading a folder's listing failed part of the way
    kCannotExamine,    // an entry's status (or a link's target's kind) cannot be read
};

struct WalkEntry {
    // Below the walked folder, native ("sub/a.exe"; empty for the walked
    // folder itself, whose listing broke off).
    std::filesystem::path relativePath;
    WalkEntryKind kind = WalkEntryKind::kOther;
    // Bytes of the entry itself: a file's size, a link's own size (never its
    // target's). Read only when the walk reads statuses (see Options).
    std::uint64_t size = 0;
    // When the entry itself (not a link's target) was last written; as
    // `size`.
    std::filesystem::file_time_type lastWrite{};
    // 0 for entries of the walked folder itself, 1 for those of its
    // subfolders, and so on.
    std::size_t depth = 0;
    // For kError: what failed, and the system's reason.
    WalkFailure failure = WalkFailure::kNone;
    std::error_code error;
};

// "the folder cannot be listed: <reason>", "the folder listing broke off:
// <reason>" or "cannot be examined: <reason>" for an error entry; empty for
// any other.
std::string WalkErrorText(const WalkEntry& entry);

// A depth-first walk of one folder, optionally of its whole subtree; each
// folder entry is returned before what it holds, and a folder is listed
// right after it is returned. Movable, not copyable; one thread at a time.
class FolderWalk {
public:
    struct Options {
        bool subfolders = true;
        // False: folders of other volumes are entered like any other.
        bool stayOnVolume = true;
        // False: sizes and times are left out where reading them would take
        // a look-up of each entry (on Linux; Windows' listing has them), and
        // only kinds are told.
        bool readStatus = true;
        // When set, asked for each entry before its status is read: true
        // passes the entry over, unseen, not even listed when it is a folder.
        // `isFolder` tells a folder that is not a link.
        std::function<bool(const std::filesystem::path& relativePath, bool isFolder)> exclude;
    };

    // Opens the native folder `folder` as the system resolves it: links on
    // the way and the folder itself being a link are followed (the user named
    // it); below it nothing is. Fails with the system's error.
    [[nodiscard]] static std::optional<FolderWalk> Open(const std::filesystem::path& folder, Options options,
                                                        std::error_code& ec);

    // Opens `location` (a wide path, see ToNative) from the root of its drive
    // ("X:\"; the file-system root for a native path), each folder on the
    // way entered without following a link, so a folder higher up that
    // someone swapped for a link leads nowhere. A link anywhere below that
    // root, `location` itself included, is refused like anything that is not
    // a folder (not_a_directory, or too_many_symbolic_link_levels on some
    // systems); a path that does not resolve is no_such_file_or_directory.
    [[nodiscard]] static std::optional<FolderWalk> OpenFromDrive(std::u16string_view location, Options options,
                                                                 std::error_code& ec);

    FolderWalk(FolderWalk&&) noexcept;
    FolderWalk& operator=(FolderWalk&&) noexcept;
    ~FolderWalk();

    // The folder as opened, as the system names it (links followed, on
    // Windows the names as the file system holds them).
    const std::filesystem::path& RealFolder() const;

    // The next entry, or nullopt at the end. Entries that vanish while the
    // walk runs are passed over, and so is a folder that vanished or was
    // replaced between its listing and its opening.
    [[nodiscard]] std::optional<WalkEntry> Next();

    // Removes the entry that Next returned last, unless it is a folder
    // (is_a_directory). A link is removed itself. The system's error when it
    // cannot be removed; invalid_argument when there is no such entry.
    [[nodiscard]] std::error_code RemoveCurrent();

private:
    struct Impl;
    explicit FolderWalk(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Removes the file (or link) at `path` (a wide path, see ToNative), never a
// folder, reaching it from the root of its drive like OpenFromDrive: no link
// is followed, in the last component or on the way. The system's error when
// it cannot.
[[nodiscard]] std::error_code RemoveFileNoFollow(std::u16string_view path);

// Where the native path `native` really is, spelled as RealFolder spells a
// walked folder: links followed and, on Windows, the names as the file
// system holds them (their case, long names); a part that does not exist is
// kept as written. Paths that are compared with RealFolder's, to tell
// whether one lies in the other, are resolved with this. When nothing of
// it can be resolved, the path made normal.
std::filesystem::path RealLocation(const std::filesystem::path& native);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_FOLDER_WALK_H_
