// The emulated Windows machine: where its drives, pipes, devices, registry
// and file attributes live on Linux.
//
// A machine root folder holds the machine, much as a Wine prefix does:
//   drive_<l>/         drive L: ($HALVO_DRIVE_<L> instead, when set)
//   pipe/NAME          the named pipe "\\.\pipe\NAME", a SOCK_SEQPACKET socket
//                      ($HALVO_PIPE_DIR instead of pipe/, when set)
//   dev/NAME           the device "\\.\NAME"
//   registry/<hive>/   a registry hive: a key is a folder, a value a file
//                      ("dword:XXXXXXXX" or UTF-8 text)
// ToNative (paths.h) maps the engine's paths into it. File attribute bits
// live in extended attributes, where the tools that share files with Windows
// leave them:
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
// WriteFileAttributes stores "user.DOSATTRIB" text "0x<hex>", which Wine and
// Samba both read (FILE_ATTRIBUTE_NORMAL alone is stored as 0x0).
//
// Settings are read from the environment on every call, so tests can point a
// process at a machine root of its own. Only the Linux platform code and the
// tests that lay out such a machine use this header.
#ifndef HALVO_PLATFORM_LINUX_MACHINE_H_
#define HALVO_PLATFORM_LINUX_MACHINE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace Halvo::Platform {

// The machine root: $HALVO_ROOT, else /var/lib/halvo for root, else
// $XDG_DATA_HOME/halvo (~/.local/share/halvo).
std::filesystem::path MachineRoot();

// Folder of drive `letter` (A..Z, either case): $HALVO_DRIVE_<L>, else
// <root>/drive_<l>.
std::filesystem::path DriveFolder(char letter);

// CheckDriveFolder (paths.h): the emulated drive under the machine root
// always counts as present (it is created on first use); a folder named by
// $HALVO_DRIVE_<L> must exist and be a folder, as such a drive is never
// created.

// Folder of named pipes: $HALVO_PIPE_DIR, else <root>/pipe.
std::filesystem::path PipeFolder();

// Folder of devices (\\.\NAME): <root>/dev.
std::filesystem::path DeviceFolder();

// Folder of a registry hive ("HKEY_LOCAL_MACHINE", ...): <root>/registry/<hive>.
std::filesystem::path RegistryFolder(std::string_view hive);

// Decodes a "user.DOSATTRIB" value as described above; nullopt when it is
// neither form.
std::optional<std::uint32_t> DecodeDosAttrib(std::string_view value);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_LINUX_MACHINE_H_
