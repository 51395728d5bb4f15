// The one place where POSIX errno values become std::error_code.
#ifndef HALVO_PLATFORM_POSIX_OS_ERROR_H_
#define HALVO_PLATFORM_POSIX_OS_ERROR_H_

#include <cerrno>
#include <system_error>

namespace Halvo::Platform {

// errno values are the generic category's, so results compare equal to
// std::errc constants.
inline std::error_code OsError(int error) { return {error, std::generic_category()}; }
inline std::error_code LastOsError() { return OsError(errno); }

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_POSIX_OS_ERROR_H_
