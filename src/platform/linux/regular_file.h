// Opening a regular file without acting on anything else that has its name.
#ifndef HALVO_PLATFORM_LINUX_REGULAR_FILE_H_
#define HALVO_PLATFORM_LINUX_REGULAR_FILE_H_

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/linux/unique_fd.h"

namespace Halvo::Platform::Linux {

// Opens the regular file at `path` with `flags` (O_CLOEXEC, O_NONBLOCK and
// O_NOCTTY are added) into `out`. Opening a FIFO, socket or device acts on it
// (a waiting writer is let go, a watchdog is armed), and the path may be
// swapped for one at any time; so the name is first taken with O_PATH, which
// opens nothing, and only a regular file is then opened, through its
// /proc/self/fd entry, so that the file checked is the file opened. With
// `followLinks` false a link is refused as a link. Errors: the system's
// (no_such_file_or_directory when nothing has the name);
// too_many_symbolic_link_levels for a link not followed; is_a_directory;
// operation_not_supported for anything else that is not a regular file.
// `info`, when given, receives the file's status as it was opened.
std::error_code OpenRegularFile(const std::filesystem::path& path, int flags, bool followLinks,
                                UniqueFd& out, struct stat* info = nullptr);

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_REGULAR_FILE_H_
