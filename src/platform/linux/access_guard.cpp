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
#include <set>
#include <string>
#include <string_view>
#include <utility>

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

namespace {

// The mount point of a /proc/self/mountinfo line with its id, its octal
// escapes (\040 for a space) undone; false for a line of another form.
bool ParseMountLine(std::string_view line, int& id, std::string& point) {
    std::size_t at = 0;
    std::string_view fields[5];
    for (auto& field : fields) {
        const std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) return false;
        field = line.substr(at, end - at);
        at = end + 1;
    }
    if (std::sscanf(std::string(fields[0]).c_str(), "%d", &id) != 1) return false;
    point.clear();
    const std::string_view raw = fields[4];
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '3' && raw[i + 2] >= '0' &&
            raw[i + 2] <= '7' && raw[i + 3] >= '0' && raw[i + 3] <= '7') {
            point.push_back(static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0')));
            i += 3;
        } else {
            point.push_back(raw[i]);
        }
    }
    return true;
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
    if (folder == "/") return true;
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

struct AccessGuard::Impl {
    UniqueFd channel;
    std::uint64_t mask = 0;
    // The mount table, which polls ready (POLLPRI) when a mount is added or
    // removed; the folders watched and the mounts marked below them (by id
    // and mount point: an id may be reused by a later mount).
    UniqueFd mounts;
    std::vector<std::string> folders;
    std::set<std::pair<int, std::string>> marked;
    std::vector<AccessGuard::NewMount> unreported;  // found by Watch, not marked
    // A poll that sees the table changed also clears that: Wait notes it.
    bool mountsChanged = false;

    std::error_code Mark(const std::string& path) const {
        if (::fanotify_mark(channel.Get(), FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, path.c_str()) != 0) {
            if (errno == EINVAL && (mask & FAN_OPEN_EXEC_PERM) != 0)
                return std::make_error_code(std::errc::function_not_supported);  // a kernel before 5.0
            return LastError();
        }
        return {};
    }

    // The mounts now at or below a watched folder, read from the start of
    // the table (which also clears its readiness).
    std::vector<std::pair<int, std::string>> MountsBelow() const {
        std::vector<std::pair<int, std::string>> found;
        if (!mounts || ::lseek(mounts.Get(), 0, SEEK_SET) != 0) return found;
        std::string text;
        std::array<char, 16384> buffer;
        for (;;) {
            const ssize_t n = Linux::RetryOnEintr([&] { return ::read(mounts.Get(), buffer.data(), buffer.size()); });
            if (n <= 0) break;
            text.append(buffer.data(), static_cast<std::size_t>(n));
        }
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            int id = 0;
            std::string point;
            if (ParseMountLine(std::string_view(text).substr(at, end - at), id, point))
                for (const std::string& folder : folders)
                    if (AtOrBelow(point, folder)) {
                        found.emplace_back(id, point);
                        break;
                    }
            at = end + 1;
        }
        return found;
    }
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
    impl_->mounts.Reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    impl_->folders.clear();
    impl_->marked.clear();
    impl_->unreported.clear();
    return {};
}

std::error_code AccessGuard::Watch(const std::filesystem::path& folder) {
    if (!impl_->channel) return std::make_error_code(std::errc::bad_file_descriptor);
    if (const std::error_code ec = impl_->Mark(folder.string())) return ec;
    impl_->folders.push_back(folder.string());
    // The mounts below it now; those added later come with MarkNewMounts.
    // A mount below that cannot be marked does not stop the others: it is
    // handed out by the next MarkNewMounts.
    for (const auto& mount : impl_->MountsBelow()) {
        if (impl_->marked.contains(mount)) continue;
        const std::error_code ec = impl_->Mark(mount.second);
        if (ec == std::errc::no_such_file_or_directory) continue;
        if (ec)
            impl_->unreported.push_back({mount.second, ec});
        else
            impl_->marked.insert(mount);
    }
    return {};
}

std::vector<AccessGuard::NewMount> AccessGuard::MarkNewMounts() {
    std::vector<NewMount> added = std::exchange(impl_->unreported, {});
    if (!impl_->channel || !impl_->mounts) return added;
    pollfd pfd{impl_->mounts.Get(), POLLPRI, 0};
    const bool changed = ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLPRI | POLLERR)) != 0;
    if (!changed && !std::exchange(impl_->mountsChanged, false)) return added;
    impl_->mountsChanged = false;
    const auto now = impl_->MountsBelow();
    std::set<std::pair<int, std::string>> present(now.begin(), now.end());
    // Mounts gone since take their marks with them.
    std::erase_if(impl_->marked, [&](const auto& mount) { return !present.contains(mount); });
    for (const auto& mount : now) {
        if (impl_->marked.contains(mount)) continue;
        std::error_code ec = impl_->Mark(mount.second);
        if (ec == std::errc::no_such_file_or_directory) continue;  // gone again already
        if (!ec) impl_->marked.insert(mount);
        added.push_back({mount.second, ec});
    }
    return added;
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
        // A change of the mount table ends the wait too, for MarkNewMounts.
        std::array<pollfd, 2> pfds{pollfd{impl_->channel.Get(), POLLIN, 0}, pollfd{impl_->mounts.Get(), POLLPRI, 0}};
        const int ready = Linux::PollFor(std::span<pollfd>(pfds.data(), impl_->mounts ? 2 : 1), timeout);
        if (ready < 0) {
            ec = LastError();
            return requests;
        }
        if ((pfds[1].revents & (POLLPRI | POLLERR)) != 0) impl_->mountsChanged = true;
        if (ready == 0 || (pfds[0].revents & POLLIN) == 0) return requests;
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

void AccessGuard::Close() {
    impl_->channel.Reset();
    impl_->mounts.Reset();
}

}  // namespace Halvo::Platform
