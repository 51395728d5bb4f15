// What the folder walk asks of each system: an open folder, its raw listing,
// an entry's status read without following it, and a child folder opened
// relative to its parent. The walk's state machine (folder_walk.cpp) is
// written once over these; linux/folder_walk.cpp and win32/folder_walk.cpp
// hold the system calls. Private to the platform layer.
#ifndef HALVO_PLATFORM_FOLDER_WALK_SYSTEM_H_
#define HALVO_PLATFORM_FOLDER_WALK_SYSTEM_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace Halvo::Platform::WalkSystem {

using Name = std::filesystem::path::string_type;

enum class Type {
    kUnknown,  // the listing does not tell; StatNoFollow does
    kFile,
    kFolder,
    kLink,     // on Windows: any reparse point
    kOther,
};

// Which mounted volume an entry lies on.
struct Volume {
    std::uint64_t device = 0;
    std::uint64_t mount = 0;  // 0 where the system does not tell mounts apart
    bool operator==(const Volume&) const = default;
};

struct Status {
    Type type = Type::kUnknown;
    std::uint64_t size = 0;
    std::filesystem::file_time_type lastWrite{};
    std::uint64_t fileId = 0;      // where the listing gives it (Windows)
    std::optional<Volume> volume;  // where the status gives it (Linux)
    // For a link: false when its kind already says that it leads to no file
    // (on Windows a junction, a mount point, a link to a folder).
    bool mayLeadToFile = true;
};

struct RawEntry {
    Name name;
    Type type = Type::kUnknown;  // what the listing tells without a look-up
    std::optional<Status> status;  // when the listing tells it all
};

// One open folder and its listing. Closed on destruction.
struct Folder;
struct FolderCloser {
    void operator()(Folder* folder) const;
};
using FolderPtr = std::unique_ptr<Folder, FolderCloser>;

// The native folder as the system resolves it (links followed).
FolderPtr OpenFolder(const std::filesystem::path& native, std::error_code& ec);

// The folder from which the walk reaches the native path `native` that the
// wide path `location` resolved to: the folder of its drive, else the root
// of the path (the working folder for a relative one).
std::filesystem::path DriveRoot(std::u16string_view location, const std::filesystem::path& native);

// The next entry of the listing ("." and ".." may come too); nullopt at its
// end (ec clear) or when reading it failed (ec set).
std::optional<RawEntry> NextRawEntry(Folder& folder, std::error_code& ec);

// The status of `name` in `folder`, the entry itself when it is a link.
[[nodiscard]] std::error_code StatNoFollow(Folder& folder, const Name& name, Status& status);

// Whether the link `name` in `folder` leads to a regular file; only the kind
// of its target is read, the target is never opened for its data. nullopt
// with ec set when that cannot be told (a dangling link is false).
std::optional<bool> LinkLeadsToFile(Folder& folder, const Name& name, std::error_code& ec);

// Opens the folder `name` in `folder` without following a link. `listed` is
// its status as the walk read it (none: default-made): one that is no longer
// that folder (another folder, a link, a file) fails with
// no_such_file_or_directory or not_a_directory, as one that vanished; a link
// fails with not_a_directory or too_many_symbolic_link_levels.
FolderPtr OpenChild(Folder& folder, const Name& name, const Status& listed, std::error_code& ec);

// The volume the open folder lies on.
[[nodiscard]] std::error_code VolumeOf(Folder& folder, Volume& volume);

// Where the open folder really is; `opened` is the path it was reached by.
std::filesystem::path RealPathOf(Folder& folder, const std::filesystem::path& opened);

// Removes the non-folder entry `name` of `folder`, the link itself for a
// link; `listed` is its status as the walk read it, and an entry that is no
// longer it is not removed (no_such_file_or_directory).
[[nodiscard]] std::error_code RemoveChild(Folder& folder, const Name& name, const Status& listed);

}  // namespace Halvo::Platform::WalkSystem

#endif  // HALVO_PLATFORM_FOLDER_WALK_SYSTEM_H_
