// Running part of a test as an unprivileged user, so that permission checks
// really fail (CI runs as root, which never sees EACCES).
#ifndef HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_
#define HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_

#include <filesystem>
#include <functional>

namespace Halvo::Testing {

// The user and group the child runs as when the tests run as root.
inline constexpr unsigned kNobodyId = 65534;

// Runs `body` in a forked child: as nobody (uid and gid 65534, no
// supplementary groups) when the test runs as root, else as the current
// user. GoogleTest assertions in `body` are printed by the child; the result
// is true when the child finished `body` without a failure or an exception.
// The child leaves with _exit, so nothing of the parent (threads, engine,
// temporary machine root) is torn down twice.
bool RunUnprivileged(const std::function<void()>& body);

// When running as root: hands `path` and everything below it to nobody, so
// that the unprivileged child may change it. Otherwise nothing to do.
void GiveToUnprivileged(const std::filesystem::path& path);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_UNPRIVILEGED_H_
