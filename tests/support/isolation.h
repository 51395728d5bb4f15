// Running part of a test in a forked child with namespaces of its own, so
// that a small kernel limit or a mount applies to that child only and never
// to the machine or to tests running beside it.
#ifndef HALVO_TESTS_SUPPORT_ISOLATION_H_
#define HALVO_TESTS_SUPPORT_ISOLATION_H_

#include <filesystem>
#include <functional>
#include <string>

namespace Halvo::Testing {

struct IsolatedRun {
    bool permitted = false;  // the namespace could be set up
    bool passed = false;     // `body` ran without a failure or an exception
    std::string reason;      // why it was not permitted
};

// Runs `body` in a forked child inside a new user namespace (the current
// user mapped to itself) whose inotify limit is `maxWatches` watches. The
// limit counts in the child's namespace only; its parents keep theirs.
IsolatedRun RunWithInotifyWatchLimit(unsigned maxWatches, const std::function<void()>& body);

// Runs `body` in a forked child with a private mount namespace in which
// `source` is bind-mounted on `target` (a folder). The mount ends with the
// child. Needs the right to mount (root, or a user namespace).
IsolatedRun RunWithBindMount(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::function<void()>& body);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_ISOLATION_H_
