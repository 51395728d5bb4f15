/*
 * Makes sure a folder exists, belongs to the effective user and has mode 0700. An existing folder
 * is accepted at mkdir and then has to pass the same type, owner and mode checks as a new one.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/last_error.h"

namespace Halvo::Platform {

std::error_code MakePrivateFolder(const std::filesystem::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return ec;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Linux::LastError();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Linux::LastError();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
    // The mask includes the set-id and sticky bits, so 01700 is reset just as 0755 is.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return Linux::LastError();
    return {};
}

}  // namespace Halvo::Platform
