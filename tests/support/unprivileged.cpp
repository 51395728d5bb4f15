/*
 * Runs a test body in a forked child that gives up root first, and reports its success through the
 * exit code. Files the body must change have to be handed over with GiveToUnprivileged beforehand,
 * while the process is still root.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include <gtest/gtest.h>

namespace Halvo::Testing {

bool RunUnprivileged(const std::function<void()>& body) {
    // Keeps buffered output from being printed by both processes.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int code = 0;
        // The user id goes last: once it is dropped, the process may no longer change its groups.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
             ::setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)) {
            std::fprintf(stderr, "cannot drop privileges\n");
            code = 2;
        } else {
            try {
                body();
                code = ::testing::Test::HasFailure() ? 1 : 0;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "unprivileged child threw: %s\n", e.what());
                code = 3;
            }
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    // A signal may interrupt the wait; it is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void GiveToUnprivileged(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    ::lchown(path.c_str(), kNobodyId, kNobodyId);
    std::error_code ec;
    // Judges the link itself, so a symlink to a folder stops here and its target's content keeps
    // its owner.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ::lchown(it->path().c_str(), kNobodyId, kNobodyId);
}

}  // namespace Halvo::Testing
