// The engine's paths, as Windows names them ("C:\Windows\System32",
// "\\.\pipe\HalvoEngine", "\\.\Halvo"), and the path the system opens for
// each. Where Windows is emulated, linux/machine.h says where its drives,
// pipes and devices live.
#ifndef HALVO_PLATFORM_PATHS_H_
#define HALVO_PLATFORM_PATHS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// The path the system opens for the engine path `path`, or nullopt when it
// has no place on this machine (\\server\share, X:relative, a lone
// surrogate, an embedded NUL). Accepted: "X:\a\b" and "X:/a/b" ("\" and "/"
// both separate; names match without regard to case; "." is dropped and ".."
// goes up, never above the drive), "\\.\pipe\NAME" (a named pipe),
// "\\.\NAME" (a device), and the system's own paths, used as they are.
// A drive path is nullopt also while CheckDriveFolder refuses its drive.
std::optional<std::filesystem::path> ToNative(std::u16string_view path);

// Why drive `letter` (A..Z, either case) cannot be used, or no error when it
// can: std::errc::no_such_file_or_directory when its root does not exist,
// std::errc::not_a_directory when it is no folder. Where Windows is
// emulated, linux/machine.h says when a drive counts as present.
[[nodiscard]] std::error_code CheckDriveFolder(char letter);

// Resolves the components of `relative` ("\" or "/" separated) below the
// native folder `base` without regard to case, as ToNative does for drive
// paths: the exact spelling first, then the one entry that matches ignoring
// case, else the spelling given.
std::filesystem::path ResolveCaseInsensitive(const std::filesystem::path& base,
                                             std::u16string_view relative);

// True for paths that ToNative uses as they are (not drive, pipe or device
// paths).
bool IsNativePath(std::u16string_view path);

// Joins a folder and a name with the folder's own separator: "\" after a
// Windows path, "/" after a native one; none when the folder ends in one.
std::u16string JoinPath(std::u16string_view folder, std::u16string_view name);

// The path a user is shown for `relative`, a native path found below the
// folder that the user named `folder`: `folder` as it was spelled, then each
// part of `relative` with the folder's own separator (see JoinPath). Names
// that are not valid UTF-8 show U+FFFD, as NativeToWide makes them.
std::u16string DisplayPath(std::u16string_view folder, const std::filesystem::path& relative);

// Wide text as a native path object, without any mapping: UTF-8 on POSIX,
// the UTF-16 units as they are on Windows (never narrow text, which
// Windows' C++ library reads in the ANSI code page).
std::filesystem::path WideToNative(std::u16string_view wide);

// Native path as wide text for display: invalid UTF-8 bytes become U+FFFD.
std::u16string NativeToWide(const std::filesystem::path& native);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_PATHS_H_
