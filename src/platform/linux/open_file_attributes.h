// Windows attribute bits of a file already open, for the input file.
#ifndef HALVO_PLATFORM_LINUX_OPEN_FILE_ATTRIBUTES_H_
#define HALVO_PLATFORM_LINUX_OPEN_FILE_ATTRIBUTES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <system_error>

namespace Halvo::Platform::Linux {

// As ReadFileAttributes, read from the open descriptor `fd` of a file on
// device `device` (its st_dev), without a look-up by path.
std::optional<std::uint32_t> AttributesOfOpenFile(int fd, dev_t device, std::error_code& ec);

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_OPEN_FILE_ATTRIBUTES_H_
