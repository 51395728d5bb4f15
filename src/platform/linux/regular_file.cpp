#include "platform/linux/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"

namespace Halvo::Platform::Linux {
namespace {

std::error_code Refusal(mode_t mode) {
    if (S_ISLNK(mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    return std::make_error_code(std::errc::operation_not_supported);
}

UniqueFd Open(const char* path, int flags) {
    return UniqueFd(RetryOnEintr([&] { return Linux::Calls::Open(path, flags); }));
}

}  // namespace

std::error_code OpenRegularFile(const std::filesystem::path& path, int flags, bool followLinks,
                                UniqueFd& out, struct stat* info) {
    out.Reset();
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    const UniqueFd probe = Open(path.c_str(), O_PATH | O_CLOEXEC | noFollow);
    if (!probe) return LastError();
    struct stat st;
    if (::fstat(probe.Get(), &st) != 0) return LastError();
    if (!S_ISREG(st.st_mode)) return Refusal(st.st_mode);
    // O_NONBLOCK and O_NOCTTY guard the fallback below; they change nothing
    // for a regular file.
    const int openFlags = flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const std::string self = "/proc/self/fd/" + std::to_string(probe.Get());
    UniqueFd fd = Open(self.c_str(), openFlags);
    // The /proc entry opens the very file the probe holds. Without /proc the
    // path itself is opened, and must turn out to be the same file.
    if (!fd && errno == ENOENT) {
        fd = Open(path.c_str(), openFlags | noFollow);
        if (!fd) return LastError();
        struct stat opened;
        if (::fstat(fd.Get(), &opened) != 0) return LastError();
        if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return std::make_error_code(std::errc::operation_not_supported);
    }
    if (!fd) return LastError();
    if (info != nullptr) *info = st;
    out = std::move(fd);
    return {};
}

}  // namespace Halvo::Platform::Linux
