// Change notifications for a folder and its whole subtree.
//
// A DirWatch is the stand-in for a folder handle read with
// ReadDirectoryChangesW: each read delivers entries of (action code, name
// relative to the watched folder with "\" separators). Every watch owns its
// own buffer, and reads complete synchronously inside Read, so nothing is
// ever written into memory that the caller is walking or has released.
#ifndef HALVO_PLATFORM_DIR_WATCH_H_
#define HALVO_PLATFORM_DIR_WATCH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace Halvo::Platform {

// The Windows FILE_ACTION_* codes.
enum DirAction : std::uint32_t {
    kDirActionAdded = 1,
    kDirActionRemoved = 2,
    kDirActionModified = 3,
    kDirActionRenamedOldName = 4,
    kDirActionRenamedNewName = 5,
};

struct DirChange {
    std::uint32_t action = 0;
    std::u16string name;  // relative to the watched folder, "\" separated
    // The same name as this machine spells it, relative to NativeFolder():
    // the name's bytes exactly, also where `name` cannot show them (bytes
    // that are not UTF-8 show as U+FFFD there; a "\" inside a native name
    // looks like a separator there).
    std::filesystem::path nativeName;

    bool operator==(const DirChange&) const = default;
};

enum class DirReadStatus {
    kOk,          // the entries that came (none when the wait ran out)
    // The system dropped changes: which items changed meanwhile is unknown.
    // The entries that did come through are appended all the same (on
    // Windows there are none: an overflowing read delivers no entries).
    kOverflow,
    kNotOpen,     // the watch is not open
};

// One watched folder. Not thread-safe: one thread opens, reads and closes it.
// Moving is allowed while no read is running.
class DirWatch {
public:
    DirWatch();
    ~DirWatch();
    DirWatch(DirWatch&&) noexcept;
    DirWatch& operator=(DirWatch&&) noexcept;
    DirWatch(const DirWatch&) = delete;
    DirWatch& operator=(const DirWatch&) = delete;

    // Starts watching `folder` (a wide path, see ToNative) and every folder
    // below it. Fails when the path does not resolve, is not a folder or
    // cannot be watched; subfolders that cannot be watched (a system limit on
    // watches) are left out and listed by UnwatchedFolders. Reopening closes
    // the previous watch first.
    [[nodiscard]] std::error_code Open(std::u16string_view folder);
    bool IsOpen() const;
    void Close();
    // The watched folder on this machine; empty when not open.
    const std::filesystem::path& NativeFolder() const;

    // Waits at most `timeout` for changes, then appends what has come (up to
    // a bounded amount per call; the rest stays queued for the next call).
    // Created or moved-in subfolders are watched at once and their existing
    // content is reported as added; renamed subfolders keep being reported
    // under their new names. A read that is not an overflow has delivered
    // every change made before the previous read began; later ones may still
    // come, or be lost in an overflow of the next read (on Windows the system
    // holds the changes between two reads, up to the size of the buffer).
    DirReadStatus Read(std::chrono::milliseconds timeout, std::vector<DirChange>& out);

    // Folders of the tree whose changes are not reported because the system
    // would not watch them (a limit on watches was reached), as names
    // relative to NativeFolder(); each stands for its whole subtree. Changes
    // a read reports keep it current: a folder created beyond the limit is
    // added, one removed or moved away is dropped. Always empty where one
    // watch covers the whole tree (Windows). Under Wine, whose subtree watch
    // misses changes inside folders that existed when it was armed, these are
    // the folders directly below the watched one (those there at Open and
    // those that came since), a workaround for that gap.
    std::vector<std::filesystem::path> UnwatchedFolders() const;

    // A folder of the tree that exists but could not be watched or listed
    // for another reason than the limit (permission refused, most often):
    // nothing inside it is reported.
    struct UnreadableFolder {
        std::filesystem::path name;  // relative to NativeFolder()
        std::error_code error;
    };
    // Those folders, in name order. Reads keep the list current: a folder
    // whose attributes change is tried again (and, once it can be read, its
    // content is reported as added), one removed or moved away is dropped.
    // Always empty where one watch covers the whole tree (Windows): there
    // the scans of the files changed inside say what they cannot read.
    std::vector<UnreadableFolder> UnreadableFolders() const;

    // Why this system leaves the folders of UnwatchedFolders unwatched, in a
    // few words for a message: "system watch limit" on Linux; under Wine,
    // that it does not report changes inside them.
    static std::string_view UnwatchedFoldersReason();

    // Waits at most `timeout` until at least one open watch of `watches` has
    // changes to read; returns their positions in `watches`, in order (empty
    // when the wait ran out). Null and closed entries are ignored.
    static std::vector<std::size_t> WaitAny(std::span<DirWatch* const> watches,
                                            std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_DIR_WATCH_H_
