#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {
namespace {

using Linux::LastError;
using Linux::RetryOnEintr;
using Linux::UniqueFd;

std::error_code WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = RetryOnEintr([&] { return Linux::Calls::Write(fd, content.data(), content.size()); });
        if (n < 0) return LastError();
        content.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Writes a synced temporary file beside `path` and moves it there: rename()
// replaces what exists, link() only takes an empty place.
std::error_code PutInPlace(const std::filesystem::path& path, std::string_view content,
                           bool replace, mode_t mode = 0644) {
    std::string temp = path.native() + ".tmp-XXXXXX";
    UniqueFd fd(Linux::Calls::MakeTemp(temp.data(), O_CLOEXEC));
    if (!fd) return LastError();

    std::error_code ec = WriteAll(fd.Get(), content);
    if (!ec && Linux::Calls::Sync(fd.Get()) != 0) ec = LastError();
    // mkostemp creates the file 0600; give it the usual mode for data files.
    if (!ec && mode != 0600 && ::fchmod(fd.Get(), mode) != 0) ec = LastError();
    // A failed close may be the only report of a failed write (NFS).
    if (fd.Close() != 0 && !ec) ec = LastError();
    if (!ec && (replace ? Linux::Calls::Rename(temp.c_str(), path.c_str())
                        : Linux::Calls::Link(temp.c_str(), path.c_str())) != 0)
        ec = LastError();
    if (ec || !replace) ::unlink(temp.c_str());
    if (ec) return ec;
    // Make the rename itself durable.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const UniqueFd dir(Linux::Calls::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)Linux::Calls::Sync(dir.Get());  // the content is in place either way
    return {};
}

}  // namespace

std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, true);
}

std::error_code CreateFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, false);
}

std::error_code CreatePrivateFileAtomically(const std::filesystem::path& path, std::string_view content) {
    return PutInPlace(path, content, false, 0600);
}

}  // namespace Halvo::Platform
