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

#include <system_error>

namespace Halvo::Platform::Testing {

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

}  // namespace Halvo::Platform::Testing

#endif  // HALVO_PLATFORM_TESTING_H_
