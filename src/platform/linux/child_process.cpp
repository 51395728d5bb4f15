#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <mutex>
#include <utility>

#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::RetryOnEintr;

std::optional<MemoryFile> MemoryFile::Create(std::error_code& ec) {
    int fd = ::memfd_create("halvo-child-output", MFD_CLOEXEC);
    if (fd < 0) {
        ec = LastError();
        return std::nullopt;
    }
    if (fd <= 2) {
        // A child's standard handles go to the null device: keep clear of them.
        const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ec = above < 0 ? LastError() : std::error_code();
        ::close(fd);
        if (above < 0) return std::nullopt;
        fd = above;
    }
    ec.clear();
    return MemoryFile(fd);
}

MemoryFile::MemoryFile(MemoryFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

MemoryFile& MemoryFile::operator=(MemoryFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

MemoryFile::~MemoryFile() {
    if (handle_ >= 0) ::close(handle_);
}

std::error_code MemoryFile::Append(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = RetryOnEintr([&] { return ::write(handle_, bytes.data(), bytes.size()); });
        if (n < 0) return LastError();
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

MemoryFile::View::View(View&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryFile::View& MemoryFile::View::operator=(View&& other) noexcept {
    if (this != &other) {
        if (size_ != 0) ::munmap(const_cast<char*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MemoryFile::View::~View() {
    if (size_ != 0) ::munmap(const_cast<char*>(data_), size_);
}

std::optional<MemoryFile::View> MemoryFile::Map(std::size_t limit, std::error_code& ec) const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) {
        ec = LastError();
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > limit) {
        ec = std::make_error_code(std::errc::file_too_large);
        return std::nullopt;
    }
    ec.clear();
    if (size == 0) return View(nullptr, 0);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, handle_, 0);
    if (at == MAP_FAILED) {
        ec = LastError();
        return std::nullopt;
    }
    return View(static_cast<const char*>(at), size);
}

std::error_code MemoryFile::SaveAtomically(const std::filesystem::path& path) const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return LastError();
    std::string temp = path.native() + ".tmp-XXXXXX";
    Linux::UniqueFd out(Linux::Calls::MakeTemp(temp.data(), O_CLOEXEC));
    if (!out) return LastError();
    std::error_code ec;
    off_t at = 0;
    while (!ec && at < st.st_size) {
        const ssize_t n = RetryOnEintr([&] {
            return Linux::Calls::SendFile(out.Get(), handle_, &at, static_cast<std::size_t>(st.st_size - at));
        });
        if (n < 0) ec = LastError();
        if (n == 0) ec = std::make_error_code(std::errc::io_error);  // the file shrank under us
    }
    if (!ec && Linux::Calls::Sync(out.Get()) != 0) ec = LastError();
    // mkostemp creates the file 0600; give it the usual mode for data files.
    if (!ec && ::fchmod(out.Get(), 0644) != 0) ec = LastError();
    if (out.Close() != 0 && !ec) ec = LastError();
    if (!ec && Linux::Calls::Rename(temp.c_str(), path.c_str()) != 0) ec = LastError();
    if (ec) {
        (void)Linux::Calls::Unlink(temp.c_str());
        return ec;
    }
    // Make the rename itself durable.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const Linux::UniqueFd dir(Linux::Calls::Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)Linux::Calls::Sync(dir.Get());  // the content is in place either way
    return {};
}

struct ChildProcess::Impl {
    pid_t pid = -1;
    std::mutex mutex;  // guards `reaped`: a pid is signalled only while it is still ours
    bool reaped = false;
    End end;
};

namespace {

// In the child, before its work: its only handles are the standard ones (on
// the null device) and the outputs.
[[noreturn]] void RunChild(const std::function<int()>& work, std::vector<int> outputs, std::chrono::seconds limit,
                           pid_t parent) {
    // Ends with the thread that started it (the parent's waiting thread).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ::_exit(125);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(null, fd) < 0) ::_exit(125);
    // Outputs are never 0 to 2 (MemoryFile::Create keeps clear of them).
    std::sort(outputs.begin(), outputs.end());
    unsigned from = 3;
    for (const int fd : outputs) {
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    // Signals the parent had blocked or ignored are the child's defaults.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGALRM, SIG_DFL);
    ::alarm(static_cast<unsigned>(limit.count()));
    int code = 126;
    try {
        code = work();
    } catch (...) {
        code = 126;
    }
    ::_exit(code < 0 || code > 125 ? 126 : code);
}

}  // namespace

std::string ChildProcess::End::Describe() const {
    if (exited) return "exit code " + std::to_string(code);
    const char* name = ::sigabbrev_np(signal);
    return "signal " + std::to_string(signal) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
}

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define HALVO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVO_ADDRESS_SANITIZER 1
#endif
#endif

bool ChildProcess::Supported() {
#if defined(HALVO_ADDRESS_SANITIZER)
    // The sanitizer's allocator takes no lock around fork: a copy made while
    // another thread allocates waits for that lock forever.
    return false;
#else
    return true;
#endif
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::function<int()>& work,
                                                  std::span<const MemoryFile* const> outputs,
                                                  std::chrono::seconds limit, std::error_code& ec) {
    if (!Supported()) {
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    std::vector<int> keep;
    for (const MemoryFile* output : outputs) keep.push_back(output->handle_);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ec = LastError();
        return nullptr;
    }
    if (pid == 0) {
        RunChild(work, std::move(keep), limit, parent);
    }
    ec.clear();
    impl->pid = pid;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    Kill();
    (void)Wait();
}

ChildProcess::End ChildProcess::Wait() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        if (impl_->reaped) return impl_->end;
    }
    // Waits without reaping, so that Kill on another thread cannot signal a
    // pid that was reaped and given to another process meanwhile.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->reaped) {
        int status = 0;
        const pid_t got = RetryOnEintr([&] { return ::waitpid(impl_->pid, &status, 0); });
        impl_->reaped = true;
        if (got == impl_->pid && WIFEXITED(status)) {
            impl_->end.exited = true;
            impl_->end.code = WEXITSTATUS(status);
        } else if (got == impl_->pid && WIFSIGNALED(status)) {
            impl_->end.signal = WTERMSIG(status);
        } else {
            impl_->end.signal = SIGKILL;  // lost to someone else's wait
        }
    }
    return impl_->end;
}

void ChildProcess::Kill() {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->reaped) ::kill(impl_->pid, SIGKILL);
}

}  // namespace Halvo::Platform
