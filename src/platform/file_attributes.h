// Windows file attribute bits (hidden, system, ...) of files on this machine,
// as GetFileAttributesW and SetFileAttributesW read and write them. Where
// Windows is emulated, linux/machine.h says where the bits are kept.
#ifndef HALVO_PLATFORM_FILE_ATTRIBUTES_H_
#define HALVO_PLATFORM_FILE_ATTRIBUTES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace Halvo::Platform {

inline constexpr std::uint32_t kFileAttributeReadOnly = 0x00000001;
inline constexpr std::uint32_t kFileAttributeHidden = 0x00000002;
inline constexpr std::uint32_t kFileAttributeSystem = 0x00000004;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x00000010;
inline constexpr std::uint32_t kFileAttributeArchive = 0x00000020;
inline constexpr std::uint32_t kFileAttributeNormal = 0x00000080;

// The attribute bits of the file at `path` (links are followed), or nullopt
// with `ec` set when they cannot be read: the file's status cannot be read, a
// present attribute value cannot be read or makes no sense. A stored value of
// 0 reads as FILE_ATTRIBUTE_NORMAL, as on Windows.
// (Engine paths go through ToNative first.)
std::optional<std::uint32_t> ReadFileAttributes(const std::filesystem::path& path,
                                                std::error_code& ec);

// What a path names, links followed, as one look-up of the system reads it.
struct PathStatus {
    enum class Kind { kRegularFile, kFolder, kOther };
    Kind kind = Kind::kOther;
    std::uint64_t size = 0;  // a regular file's length; 0 for anything else
};

// The status of `path` (links are followed), or nullopt with `ec` set:
// no_such_file_or_directory when nothing has the name (a file named as a
// folder on the way included), else the system's error.
std::optional<PathStatus> ReadPathStatus(const std::filesystem::path& path, std::error_code& ec);

// Whether the listed `entry` is itself a link to another place, read without
// following it: a symbolic link; on Windows also a junction or a mount point
// (a reparse point that names another path, or one whose kind is not told).
// Walks of the file system do not descend through such folders. nullopt with
// `ec` set when the entry's kind cannot be read.
std::optional<bool> IsLink(const std::filesystem::directory_entry& entry, std::error_code& ec);

// Stores `attributes` as the file's attribute bits. Needs write permission on
// the file. Used by tests and tools; the engine only reads.
[[nodiscard]] std::error_code WriteFileAttributes(const std::filesystem::path& path, std::uint32_t attributes);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_FILE_ATTRIBUTES_H_
