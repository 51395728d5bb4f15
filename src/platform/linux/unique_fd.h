// The one owning descriptor type of this platform, and the one retry of a
// system call that a signal interrupted.
#ifndef HALVO_PLATFORM_LINUX_UNIQUE_FD_H_
#define HALVO_PLATFORM_LINUX_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>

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

}  // namespace Halvo::Platform::Linux

#endif  // HALVO_PLATFORM_LINUX_UNIQUE_FD_H_
