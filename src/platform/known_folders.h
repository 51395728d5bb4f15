// The shell's known folders, as Windows paths (SHGetKnownFolderPath).
#ifndef HALVO_PLATFORM_KNOWN_FOLDERS_H_
#define HALVO_PLATFORM_KNOWN_FOLDERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// Common application data: "C:\ProgramData".
std::u16string CommonAppData();

// Local application data of the effective user:
// "C:\Users\<login>\AppData\Local". nullopt with the system's error when it
// cannot be told, no_such_file_or_directory when the user has no login name.
std::optional<std::u16string> LocalAppData(std::error_code& ec);

// The user's temporary folder, with its trailing backslash:
// "C:\Users\<login>\AppData\Local\Temp\". nullopt with the reason as for
// LocalAppData.
std::optional<std::u16string> TempPath(std::error_code& ec);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_KNOWN_FOLDERS_H_
