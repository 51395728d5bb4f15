#include "platform/linux/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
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

// The process's /proc/self/fd, held open: a descriptor's entry is then one
// name looked up there, not a walk of /proc and "self" (a few microseconds
// of every file a scan opens). A process forked off holds its parent's
// folder, so the folder is opened again when the process is another; -1
// without /proc.
int DescriptorFolder() {
    static std::mutex mutex;
    static std::atomic<pid_t> owner{0};
    static std::atomic<int> folder{-1};
    const pid_t self = ::getpid();
    if (owner.load(std::memory_order_acquire) == self) return folder.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(mutex);
    if (owner.load(std::memory_order_relaxed) != self) {
        // A parent's folder, inherited, stays open: another thread of a
        // forked copy may not be done with it.
        folder.store(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC), std::memory_order_relaxed);
        owner.store(self, std::memory_order_release);
    }
    return folder.load(std::memory_order_relaxed);
}

// Opens what the descriptor `probe` holds, through its /proc entry.
UniqueFd Reopen(int probe, int flags) {
    const std::string name = std::to_string(probe);
    if (const int folder = DescriptorFolder(); folder >= 0)
        return UniqueFd(RetryOnEintr([&] { return Linux::Calls::OpenAt(folder, name.c_str(), flags); }));
    return Open(("/proc/self/fd/" + name).c_str(), flags);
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
    UniqueFd fd = Reopen(probe.Get(), openFlags);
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
