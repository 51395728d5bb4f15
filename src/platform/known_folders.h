// The shell's known folders, as Windows paths (SHGetKnownFolderPath).
#ifndef HALVO_PLATFORM_KNOWN_FOLDERS_H_
#define HALVO_PLATFORM_KNOWN_FOLDERS_H_

#include <optional>
#include <string>

namespace Halvo::Platform {

// Common application data: "C:\ProgramData".
std::u16string CommonAppData();

// Local application data of the effective user:
// "C:\Users\<login>\AppData\Local"; nullopt when the login name is unknown.
std::optional<std::u16string> LocalAppData();

// The user's temporary folder, with its trailing backslash:
// "C:\Users\<login>\AppData\Local\Temp\"; nullopt when the login is unknown.
std::optional<std::u16string> TempPath();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_KNOWN_FOLDERS_H_
