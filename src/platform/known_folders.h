// The shell's known folders, as Windows paths (SHGetKnownFolderPath).
#ifndef HALVO_PLATFORM_KNOWN_FOLDERS_H_
#define HALVO_PLATFORM_KNOWN_FOLDERS_H_

#include <optional>
#include <string>
#include <string_view>

namespace Halvo::Platform {

// Common application data: "C:\ProgramData".
std::u16string CommonAppData();

// Local application data of the effective user:
// "C:\Users\<login>\AppData\Local"; nullopt when the login name is unknown.
std::optional<std::u16string> LocalAppData();

// The user's temporary folder, with its trailing backslash:
// "C:\Users\<login>\AppData\Local\Temp\"; nullopt when the login is unknown.
std::optional<std::u16string> TempPath();

#if defined(_WIN32)
// For tests only, which on Windows share one machine: from this call on,
// this process's three folders lie below `base` (a Windows path, such as a
// fresh temporary folder): "<base>\ProgramData", "<base>\AppData\Local" and
// "<base>\AppData\Local\Temp\". An empty `base` gives the system's again.
// (On POSIX each test has a machine root of its own instead.)
void SetKnownFolderBaseForTesting(std::u16string_view base);
#endif

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_KNOWN_FOLDERS_H_
