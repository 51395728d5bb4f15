// Folders that only the engine's own user may enter.
#ifndef HALVO_PLATFORM_PRIVATE_FOLDER_H_
#define HALVO_PLATFORM_PRIVATE_FOLDER_H_

#include <filesystem>
#include <system_error>

namespace Halvo::Platform {

// Creates the folder `path` with its missing parents (those with the usual
// rights) and makes the folder itself private: only the engine's user (and
// the system's administrators) may list, read or write in it. A folder that
// exists already is made private too; it must belong to the engine's user,
// else permission_denied and nothing is changed. not_a_directory when the
// name is taken by something else; the system's error otherwise.
[[nodiscard]] std::error_code MakePrivateFolder(const std::filesystem::path& path);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_PRIVATE_FOLDER_H_
