/*
 * Forks a child for each run, lets a setup step move it into new namespaces, runs the test body
 * there and turns the exit code into an IsolatedRun. The two public functions differ only in the
 * setup they hand to RunIsolated. A failed setup comes back as text through a pipe together with
 * an exit code of its own, while a failing body shows in the exit code alone.
 */
#include "support/isolation.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include <gtest/gtest.h>

namespace Halvo::Testing {
namespace {

// Kept apart from the codes a body can end with below (0 passed, 1 failed assertion, 3 exception),
// so that a refused setup is not mistaken for a failed test.
constexpr int kNotPermittedExit = 77;

bool WriteProcFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    // The stream buffers the text, so the kernel's refusal shows only after the flush above.
    return static_cast<bool>(out);
}

// Forks; the child runs `setup` (which returns an empty text or the reason
// it could not set up), then `body`.
IsolatedRun RunIsolated(const std::function<std::string()>& setup, const std::function<void()>& body) {
    IsolatedRun run;
    int reasonPipe[2];
    if (::pipe2(reasonPipe, O_CLOEXEC) != 0) {
        run.reason = std::string("pipe: ") + std::strerror(errno);
        return run;
    }
    // Output still buffered here would be copied into the child and printed a second time by its
    // own flush.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        run.reason = std::string("fork: ") + std::strerror(errno);
        ::close(reasonPipe[0]);
        ::close(reasonPipe[1]);
        return run;
    }
    if (pid == 0) {
        ::close(reasonPipe[0]);
        int code = 0;
        const std::string reason = setup();
        if (!reason.empty()) {
            (void)!::write(reasonPipe[1], reason.data(), reason.size());
            code = kNotPermittedExit;
        } else {
            try {
                body();
                // The child's assertion results live in its copy of the memory; the exit code is
                // what carries them to the parent.
                code = ::testing::Test::HasFailure() ? 1 : 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "isolated child threw: %s\n", e.what());
                code = 3;
            }
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(reasonPipe[1]);
    // With the parent's write end closed, the read returns 0 once the child has gone; otherwise
    // this loop would wait forever.
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(reasonPipe[0], buffer, sizeof buffer)) > 0) run.reason.append(buffer, static_cast<size_t>(n));
    ::close(reasonPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            run.reason = std::string("waitpid: ") + std::strerror(errno);
            return run;
        }
    // A child killed by a signal gets -1, which reads as permitted but not passed.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.permitted = code != kNotPermittedExit;
    run.passed = code == 0;
    return run;
}

}  // namespace

IsolatedRun RunWithInotifyWatchLimit(unsigned maxWatches, const std::function<void()>& body) {
    return RunIsolated(
        [maxWatches]() -> std::string {
            // Taken before unshare, because in the new namespace unmapped ids read as the overflow
            // id.
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER) != 0)
                return std::string("cannot create a user namespace: ") + std::strerror(errno);
            // The order matters: without privileges the kernel accepts a gid_map only after
            // setgroups is denied. User 1000 writes "1000 1000 1", one id mapped to itself.
            if (!WriteProcFile("/proc/self/setgroups", "deny") ||
                !WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
                !WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
                return "cannot map the user into its namespace";
            if (!WriteProcFile("/proc/sys/user/max_inotify_watches", std::to_string(maxWatches)))
                return "cannot set the namespace's inotify watch limit";
            return {};
        },
        body);
}

IsolatedRun RunWithBindMount(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::function<void()>& body) {
    return RunIsolated(
        [&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("cannot create a mount namespace: ") + std::strerror(errno);
            // Must precede the bind mount, which could otherwise propagate to the parent's
            // namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make the mounts private: ") + std::strerror(errno);
            if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("cannot bind-mount: ") + std::strerror(errno);
            return {};
        },
        body);
}

}  // namespace Halvo::Testing
