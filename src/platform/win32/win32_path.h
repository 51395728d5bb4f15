// The one place where a native path becomes the text handed to a Win32 file
// call (CreateFileW, FindFirstFileExW, ...). Every such call takes its path
// from Win32Path, so that what long paths need is added here alone.
#ifndef HALVO_PLATFORM_WIN32_WIN32_PATH_H_
#define HALVO_PLATFORM_WIN32_WIN32_PATH_H_

#include <filesystem>
#include <string>

namespace Halvo::Platform::Win32 {

inline std::wstring Win32Path(const std::filesystem::path& native) { return native.native(); }

}  // namespace Halvo::Platform::Win32

#endif  // HALVO_PLATFORM_WIN32_WIN32_PATH_H_
