// Where the engine's Windows paths live on this machine.
//
// The engine names files as Windows does ("C:\Windows\System32",
// "\\.\pipe\HalvoEngine"). A machine root folder holds an emulated Windows
// machine (drives, registry, pipes, devices); ToNative maps a wide path into
// it. Native paths pass through unchanged. Settings are read from the
// environment on every call, so tests can point a process at its own root.
#ifndef HALVO_PLATFORM_PATHS_H_
#define HALVO_PLATFORM_PATHS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// The machine root: $HALVO_ROOT, else /var/lib/halvo for root, else
// $XDG_DATA_HOME/halvo (~/.local/share/halvo).
std::filesystem::path MachineRoot();

// Folder of drive `letter` (A..Z, either case): $HALVO_DRIVE_<L>, else
// <root>/drive_<l>.
std::filesystem::path DriveFolder(char letter);

// Why drive `letter` has no folder, or no error when it has one. On Linux
// the emulated drive under the machine root always counts as present (it is
// created on first use); a folder named by $HALVO_DRIVE_<L> must exist and
// be a folder, as such a drive is never created. On Windows the drive's root
// must exist.
std::error_code CheckDriveFolder(char letter);

// Folder of named pipes: $HALVO_PIPE_DIR, else <root>/pipe.
std::filesystem::path PipeFolder();

// Folder of devices (\\.\NAME): <root>/dev.
std::filesystem::path DeviceFolder();

// Folder of a registry hive ("HKEY_LOCAL_MACHINE", ...): <root>/registry/<hive>.
std::filesystem::path RegistryFolder(std::string_view hive);

// Maps a wide path to a native one, or nullopt when it has no place here
// (\\server\share, X:relative, a lone surrogate, an embedded NUL).
//  - "X:\a\b" or "X:/a/b": under DriveFolder(X), nullopt when
//    CheckDriveFolder(X) fails; "\" and "/" both separate;
//    each component resolves case-insensitively (exact spelling first, then
//    the one entry that matches ignoring case, else the spelling given);
//    "." is dropped and ".." goes up, never above the drive.
//  - "\\.\pipe\NAME": PipeFolder()/NAME. "\\.\NAME": DeviceFolder()/NAME.
//  - "/..." native absolute, used as it is; anything else is native relative.
std::optional<std::filesystem::path> ToNative(std::u16string_view path);

// Resolves `components` below `base` case-insensitively, as ToNative does for
// drive paths.
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path& base,
                                             std::u16string_view relative);

// True for paths that ToNative treats as native (not drive, pipe or device).
bool IsNativePath(std::u16string_view path);

// Joins a folder and a name with the folder's own separator: "\" after a
// Windows path, "/" after a native one; none when the folder ends in one.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// Native path as wide text for display: invalid UTF-8 bytes become U+FFFD.
std::u16string NativeToWide(const std::filesystem::path& native);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_PATHS_H_
