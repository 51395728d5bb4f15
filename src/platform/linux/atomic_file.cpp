#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Halvo::Platform {
namespace {

std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

std::error_code WriteAll(int fd, std::string_view content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

// Writes a synced temporary file beside `path` and moves it there: rename()
// replaces what exists, link() only takes an empty place.
std::error_code PutInPlace(const std::filesystem::path& path, std::string_view content,
                           bool replace) {
    std::string temp = path.native() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return LastError();

    std::error_code ec = WriteAll(fd, content);
    if (!ec && ::fsync(fd) != 0) ec = LastError();
    // mkostemp creates the file 0600; give it the usual mode for data files.
    if (!ec && ::fchmod(fd, 0644) != 0) ec = LastError();
    if (::close(fd) != 0 && !ec) ec = LastError();
    if (!ec && (replace ? ::rename(temp.c_str(), path.c_str())
                        : ::link(temp.c_str(), path.c_str())) != 0)
        ec = LastError();
    if (ec || !replace) ::unlink(temp.c_str());
    if (ec) return ec;
    // Make the rename itself durable.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, true);
}

std::error_code CreateFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, false);
}

}  // namespace Halvo::Platform
