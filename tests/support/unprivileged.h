// Runs a piece of a test in a child process without root's rights, so that
// permission checks really refuse (CI runs as root, which is never refused).
#ifndef HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_
#define HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_

#include <functional>

namespace Halvo::Testing {

// Forks; the child drops to user and group nobody (65534) when running as
// root, runs `body` and exits with its result. Returns that exit status, or
// -1 when the child could not run or died. Files the child must reach need
// to be readable by others (or by the owner, when not root).
int RunUnprivileged(const std::function<int()>& body);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_
