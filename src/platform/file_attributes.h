// Windows file attribute bits (hidden, system, ...) of files on this machine.
//
// Linux keeps no such bits of its own; they live in extended attributes, where
// the tools that share files with Windows leave them:
//  1. "system.ntfs_attrib": a Windows volume mounted with ntfs-3g or ntfs3,
//     4 bytes in host byte order.
//  2. "user.DOSATTRIB": Wine prefixes and Samba shares. Either the text
//     "0x<hex>" (optionally NUL-terminated), or Samba's binary record: a
//     NUL-terminated text, then (each field aligned to its size from the start
//     of the value) a 16-bit version 1..5 and the same number again as the
//     record's tag, then the record aligned to 4 bytes. Its attribute word is
//     at offset 0 for version 1 and at offset 4 for version 2; versions 3 to 5
//     carry it at offset 4 only when bit 0x1 of their flag word (offset 0) is
//     set.
//  3. Neither present: FILE_ATTRIBUTE_NORMAL.
#ifndef HALVO_PLATFORM_FILE_ATTRIBUTES_H_
#define HALVO_PLATFORM_FILE_ATTRIBUTES_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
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

// Stores `attributes` as "user.DOSATTRIB" text "0x<hex>", which Wine and Samba
// both read (FILE_ATTRIBUTE_NORMAL alone is stored as 0x0). Needs write
// permission on the file. Used by tests and tools; the engine only reads.
std::error_code WriteFileAttributes(const std::filesystem::path& path, std::uint32_t attributes);

// Decodes a "user.DOSATTRIB" value as described above; nullopt when it is
// neither form.
std::optional<std::uint32_t> DecodeDosAttrib(std::string_view value);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_FILE_ATTRIBUTES_H_
