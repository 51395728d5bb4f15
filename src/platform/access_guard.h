// Deciding, before an open or an exec of a file succeeds, whether it may:
// the kernel holds the opening process until the guard answers (fanotify
// permission events on Linux). Windows needs a file-system minifilter driver
// for this, which the project does not have: there Open fails with
// function_not_supported.
//
// One AccessGuard is used by one thread that waits for requests; Answer and
// ReadContent may run on any thread, once per request.
#ifndef HALVO_PLATFORM_ACCESS_GUARD_H_
#define HALVO_PLATFORM_ACCESS_GUARD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace Halvo::Platform {

// The file a request is about, as it is now: a different identity means
// different content (any write changes the change time).
struct AccessedFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changeTimeNs = 0;
    bool regular = false;
    bool operator==(const AccessedFile&) const = default;
};

// One open or exec waiting for its answer. Owns the kernel's descriptor of
// the file until answered (a request dropped unanswered is let through).
class AccessRequest {
public:
    AccessRequest();
    ~AccessRequest();
    AccessRequest(AccessRequest&&) noexcept;
    AccessRequest& operator=(AccessRequest&&) noexcept;
    AccessRequest(const AccessRequest&) = delete;
    AccessRequest& operator=(const AccessRequest&) = delete;

    int pid = 0;        // the process that opens or runs the file
    bool exec = false;  // an exec, not an open
    AccessedFile file;

    // Reads up to `size` bytes at `offset` through the kernel's descriptor
    // (no new open, so no new request): the count, 0 at the end; nullopt
    // with the system's error.
    std::optional<std::size_t> Read(std::uint64_t offset, void* buffer, std::size_t size,
                                    std::error_code& ec) const;
    // Lets the open or exec through, or denies it (the process sees EPERM).
    // Once; later calls do nothing. The system's error when the kernel does
    // not take the answer.
    std::error_code Answer(bool allow);
    bool Answered() const;
    // Asks the kernel to let the opens of this file through without asking
    // again until it is next written to (an ignore mark on its inode, which
    // any change removes). False where the kernel keeps no more such marks;
    // the caller then remembers the verdict itself.
    bool TrustUntilModified() const;
    // The path the kernel names the file by now (looked up on demand: a
    // request answered from a cache never needs it).
    const std::filesystem::path& Path();
    // The program the requesting process runs; empty when it cannot be told
    // (the process has ended, or is another user's without the privilege).
    std::filesystem::path Program() const;

private:
    friend class AccessGuard;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class AccessGuard {
public:
    AccessGuard();
    ~AccessGuard();
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;

    // Opens the kernel's channel for opens and/or execs. Errors:
    // operation_not_permitted without the privilege (root, CAP_SYS_ADMIN);
    // function_not_supported on a kernel (or system) without permission
    // events.
    [[nodiscard]] std::error_code Open(bool opens, bool execs);
    // Asks for the requests about files on the mount that holds `folder`
    // and on every mount below it (the caller keeps those outside its
    // folders to itself: it answers them at once).
    [[nodiscard]] std::error_code Watch(const std::filesystem::path& folder);
    // A mount that appeared below a watched folder after Watch, and whether
    // it could be marked (an empty error: its files are guarded now).
    struct NewMount {
        std::filesystem::path path;
        std::error_code error;
    };
    // Marks the mounts added below the watched folders since the last call
    // (or Watch), and returns them with those below that Watch could not
    // mark; cheap when the mount table has not changed. Wait returns
    // early when it changes, so a caller that calls this after each Wait
    // covers a new mount within moments of its appearance.
    std::vector<NewMount> MarkNewMounts();
    // Waits up to `timeout` for requests; empty on time-out. The system's
    // error when the channel fails.
    std::vector<AccessRequest> Wait(std::chrono::milliseconds timeout, std::error_code& ec);
    void Close();

    // This process's id, as requests name it: its own opens are answered at
    // once, never scanned.
    static int OwnProcessId();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ACCESS_GUARD_H_
