// The one owning descriptor type of this platform, and the one retry of a
// system call that a signal interrupted (with its form for a wait with a
// deadline).
#ifndef HALVO_PLATFORM_LINUX_UNIQUE_FD_H_
#define HALVO_PLATFORM_LINUX_UNIQUE_FD_H_

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace Halvo::Platform::Linux {

// One owned descriptor, closed exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        // close() is not retried on EINTR: on Linux the descriptor is gone
        // either way, and a retry could close a descriptor reused meanwhile.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now, for a caller that needs close's own result
    // (a written file's last error can show there): 0, or -1 with errno
    // set. The descriptor is gone either way.
    int Close() {
        const int fd = Release();
        return fd < 0 ? 0 : ::close(fd);
    }

private:
    int fd_ = -1;
};

// Calls `call` again for as long as it fails with EINTR; returns its last
// result, with errno as that call left it.
template <typename Call>
auto RetryOnEintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// poll() on `fds` until one is ready or `deadline` passes (none: no limit).
// A wait that a signal cuts short is resumed with the time that is left, so
// the wait ends early only when something is ready. Returns what poll
// returns: the number of ready entries, 0 once the deadline has passed, or
// -1 with errno.
inline int PollUntil(std::span<pollfd> fds, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            // Long waits are taken a minute at a time, within poll's int.
            timeoutMs = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        const int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n != 0 || !deadline || Clock::now() >= *deadline) return n;
    }
}

// PollUntil for `timeout` from now; a negative timeout, or one beyond what
// the clock can count, waits without limit.
inline int PollFor(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout.count() < 0 || timeout >= room) return PollUntil(fds, std::nullopt);
    return PollUntil(fds, now + timeout);
}

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_UNIQUE_FD_H_
