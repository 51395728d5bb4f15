// Permission events of fanotify (FAN_OPEN_PERM, FAN_OPEN_EXEC_PERM) on the
// marked mounts.
#include "platform/access_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::UniqueFd;

struct AccessRequest::Impl {
    int channel = -1;  // the guard's descriptor, to answer on
    std::uint64_t mask = 0;
    bool havePath = false;
    std::filesystem::path path;
    UniqueFd fd;       // the kernel's descriptor of the file
    std::mutex mutex;  // one answer
    bool answered = false;
};

AccessRequest::AccessRequest() : impl_(std::make_unique<Impl>()) {}
AccessRequest::~AccessRequest() {
    // Unanswered, a request would hold its process for ever.
    if (impl_) (void)Answer(true);
}
AccessRequest::AccessRequest(AccessRequest&&) noexcept = default;
AccessRequest& AccessRequest::operator=(AccessRequest&& other) noexcept {
    if (this != &other) {
        if (impl_) (void)Answer(true);
        pid = other.pid;
        exec = other.exec;
        file = other.file;
        impl_ = std::move(other.impl_);
    }
    return *this;
}

std::optional<std::size_t> AccessRequest::Read(std::uint64_t offset, void* buffer, std::size_t size,
                                               std::error_code& ec) const {
    const ssize_t n = Linux::RetryOnEintr([&] { return ::pread(impl_->fd.Get(), buffer, size, static_cast<off_t>(offset)); });
    if (n < 0) {
        ec = LastError();
        return std::nullopt;
    }
    ec.clear();
    return static_cast<std::size_t>(n);
}

std::error_code AccessRequest::Answer(bool allow) {
    if (!impl_) return {};
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->answered) return {};
    impl_->answered = true;
    fanotify_response response{};
    response.fd = impl_->fd.Get();
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    std::error_code ec;
    if (::write(impl_->channel, &response, sizeof response) != static_cast<ssize_t>(sizeof response)) ec = LastError();
    impl_->fd.Reset();
    return ec;
}

bool AccessRequest::Answered() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->answered;
}

bool AccessRequest::TrustUntilModified() const {
    if (!impl_ || !impl_->fd) return false;
    return ::fanotify_mark(impl_->channel, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, impl_->mask, impl_->fd.Get(),
                           nullptr) == 0;
}

const std::filesystem::path& AccessRequest::Path() {
    if (!impl_->havePath && impl_->fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", impl_->fd.Get());
        std::error_code ignored;
        impl_->path = std::filesystem::read_symlink(link, ignored);
        impl_->havePath = true;
    }
    return impl_->path;
}

std::filesystem::path AccessRequest::Program() const {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::filesystem::path() : program;
}

int AccessGuard::OwnProcessId() { return static_cast<int>(::getpid()); }

struct AccessGuard::Impl {
    UniqueFd channel;
    std::uint64_t mask = 0;
};

AccessGuard::AccessGuard() : impl_(std::make_unique<Impl>()) {}
AccessGuard::~AccessGuard() { Close(); }

std::error_code AccessGuard::Open(bool opens, bool execs) {
    Close();
    // Unlimited marks: every clean file trusted until it changes is one.
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_MARKS,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOSYS || errno == EINVAL) return std::make_error_code(std::errc::function_not_supported);
        return LastError();
    }
    impl_->channel.Reset(fd);
    impl_->mask = (opens ? FAN_OPEN_PERM : 0) | (execs ? FAN_OPEN_EXEC_PERM : 0);
    return {};
}

std::error_code AccessGuard::Watch(const std::filesystem::path& folder) {
    if (!impl_->channel) return std::make_error_code(std::errc::bad_file_descriptor);
    if (::fanotify_mark(impl_->channel.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT, impl_->mask, AT_FDCWD, folder.c_str()) != 0) {
        if (errno == EINVAL && (impl_->mask & FAN_OPEN_EXEC_PERM) != 0)
            return std::make_error_code(std::errc::function_not_supported);  // a kernel before 5.0
        return LastError();
    }
    return {};
}

std::vector<AccessRequest> AccessGuard::Wait(std::chrono::milliseconds timeout, std::error_code& ec) {
    std::vector<AccessRequest> requests;
    ec.clear();
    if (!impl_->channel) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return requests;
    }
    alignas(fanotify_event_metadata) std::array<char, 16384> buffer;
    // What is there already is read at once; only an empty channel is
    // waited on (one system call a batch while opens keep coming).
    ssize_t n = Linux::RetryOnEintr([&] { return ::read(impl_->channel.Get(), buffer.data(), buffer.size()); });
    if (n < 0 && errno == EAGAIN) {
        pollfd pfd{impl_->channel.Get(), POLLIN, 0};
        const int ready = Linux::PollFor(std::span<pollfd>(&pfd, 1), timeout);
        if (ready < 0) {
            ec = LastError();
            return requests;
        }
        if (ready == 0) return requests;
        n = Linux::RetryOnEintr([&] { return ::read(impl_->channel.Get(), buffer.data(), buffer.size()); });
    }
    if (n < 0) {
        if (errno != EAGAIN) ec = LastError();
        return requests;
    }
    std::size_t length = static_cast<std::size_t>(n);
    const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
        if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) {
            if (event->fd >= 0) ::close(event->fd);
            continue;
        }
        AccessRequest request;
        request.impl_->channel = impl_->channel.Get();
        request.impl_->fd.Reset(event->fd);
        request.pid = event->pid;
        request.exec = (event->mask & FAN_OPEN_EXEC_PERM) != 0;
        request.impl_->mask = impl_->mask;
        struct stat st {};
        if (::fstat(event->fd, &st) == 0) {
            request.file.device = static_cast<std::uint64_t>(st.st_dev);
            request.file.inode = static_cast<std::uint64_t>(st.st_ino);
            request.file.size = static_cast<std::uint64_t>(st.st_size);
            request.file.changeTimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
            request.file.regular = S_ISREG(st.st_mode);
        }
        requests.push_back(std::move(request));
    }
    return requests;
}

void AccessGuard::Close() { impl_->channel.Reset(); }

}  // namespace Halvo::Platform
