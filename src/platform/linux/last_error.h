// The one place where this platform's errno becomes a std::error_code.
#ifndef HALVO_PLATFORM_LINUX_LAST_ERROR_H_
#define HALVO_PLATFORM_LINUX_LAST_ERROR_H_

#include <cerrno>
#include <system_error>

namespace Halvo::Platform::Linux {

// The error of the system call that just failed on this thread.
inline std::error_code LastError() { return {errno, std::system_category()}; }

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_LAST_ERROR_H_
