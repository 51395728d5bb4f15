// What tests may do to the platform layer and nothing else does: make a file
// call fail as a full disk, a failing device or a refused permission would,
// without needing that condition (root, a small file system, another user).
//
// Every file call worth failing (open, read, write, rename, sync, list,
// remove) of the platform layer goes through one seam per system (in the way
// of a system-call table); a test arms a fault there and the Nth call of a
// kind from then on fails with the error chosen, as the system would fail it.
// The state is process-wide; the faults are meant for tests that arm them
// on one thread around one operation. No product code calls these.
#ifndef HALVO_PLATFORM_TESTING_H_
#define HALVO_PLATFORM_TESTING_H_

#include <cstddef>
#include <string_view>
#include <system_error>

namespace Halvo::Platform::TestHooks {

enum class FileCall {
    kOpen,    // opening or creating a file or folder
    kRead,    // reading a file's content
    kWrite,   // writing a file's content
    kRename,  // moving a file into place (also an atomic replace)
    kSync,    // making written content or a folder's entries durable
    kList,    // reading a folder's listing
    kRemove,  // removing a file
};

// Makes the `nth` call of `call` from now on (1: the next one) fail with
// `error`, and only that one; a fault armed before for `call` is replaced.
// `nth` 0 disarms it.
void FailFileCall(FileCall call, unsigned nth, std::errc error);

// Disarms every fault and sets every count back to 0.
void ClearFileCallFaults();

// How many calls of `call` went through the seam since the last
// ClearFileCallFaults, the failed one included. Calls are counted while any
// fault is armed: to count an operation's calls, arm one beyond its reach.
unsigned FileCallCount(FileCall call);

// From now on each open folder watch (platform/dir_watch.h) takes at most
// `folders` folders, as if the system's limit were reached there; 0 lifts
// it. Affects every watch of the process. Where one watch covers the whole
// tree (Windows) there is nothing to limit and it has no effect. (Defined
// with the watch, in halvo_platform.)
void LimitDirWatches(std::size_t folders);

#if defined(_WIN32)
// Tests on Windows share one machine, and so one set of pipe names and
// known folders; on POSIX each test's machine root has its own instead.
//
// From this call on, both pipe ends of this process add "." and `suffix` to
// every pipe name ("\\.\pipe\HalvoEngine" is opened as
// "\\.\pipe\HalvoEngine.<suffix>"), so that tests running at once do not
// meet each other's servers. An empty `suffix` gives the names as they are.
void SetPipeNameSuffix(std::u16string_view suffix);

// From this call on, this process's three known folders lie below `base` (a
// Windows path, such as a fresh temporary folder): "<base>\ProgramData",
// "<base>\AppData\Local" and "<base>\AppData\Local\Temp\". An empty
// `base` gives the system's again.
void SetKnownFolderBase(std::u16string_view base);
#endif

}  // namespace Halvo::Platform::TestHooks

#endif  // HALVO_PLATFORM_TESTING_H_
