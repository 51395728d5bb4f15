// The file calls of the Linux platform sources that tests may make fail
// (platform/testing.h): each is the system call itself unless a test armed
// a fault for it, and then fails as the system would, -1 (or null) with
// errno set. Nothing else differs, so the sources call these in place of
// the system's names.
#ifndef HALVO_PLATFORM_LINUX_FILE_CALLS_H_
#define HALVO_PLATFORM_LINUX_FILE_CALLS_H_

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_calls.h"

namespace Halvo::Platform::Linux::Calls {

inline bool Faulted(FileCalls::FileCall call) {
    if (const auto error = FileCalls::Fault(call)) {
        errno = static_cast<int>(*error);
        return true;
    }
    return false;
}

inline int Open(const char* path, int flags, mode_t mode = 0) {
    return Faulted(FileCalls::FileCall::kOpen) ? -1 : ::open(path, flags, mode);
}
inline int OpenAt(int folder, const char* name, int flags, mode_t mode = 0) {
    return Faulted(FileCalls::FileCall::kOpen) ? -1 : ::openat(folder, name, flags, mode);
}
inline int MakeTemp(char* pattern, int flags) {
    return Faulted(FileCalls::FileCall::kOpen) ? -1 : ::mkostemp(pattern, flags);
}
inline ssize_t Read(int fd, void* buffer, size_t size) {
    return Faulted(FileCalls::FileCall::kRead) ? -1 : ::read(fd, buffer, size);
}
inline ssize_t Write(int fd, const void* data, size_t size) {
    return Faulted(FileCalls::FileCall::kWrite) ? -1 : ::write(fd, data, size);
}
inline int Rename(const char* from, const char* to) {
    return Faulted(FileCalls::FileCall::kRename) ? -1 : ::rename(from, to);
}
inline int RenameNoReplace(const char* from, const char* to) {
    return Faulted(FileCalls::FileCall::kRename) ? -1 : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
// Puts `to` in place as a second name of `from`, only where nothing is.
inline int Link(const char* from, const char* to) {
    return Faulted(FileCalls::FileCall::kRename) ? -1 : ::link(from, to);
}
// Copies from one descriptor to another inside the kernel (as a write).
inline ssize_t SendFile(int to, int from, off_t* offset, size_t size) {
    return Faulted(FileCalls::FileCall::kWrite) ? -1 : ::sendfile(to, from, offset, size);
}
inline int Sync(int fd) { return Faulted(FileCalls::FileCall::kSync) ? -1 : ::fsync(fd); }
inline int Unlink(const char* path) { return Faulted(FileCalls::FileCall::kRemove) ? -1 : ::unlink(path); }
inline int UnlinkAt(int folder, const char* name, int flags) {
    return Faulted(FileCalls::FileCall::kRemove) ? -1 : ::unlinkat(folder, name, flags);
}
inline dirent* ReadDir(DIR* dir) { return Faulted(FileCalls::FileCall::kList) ? nullptr : ::readdir(dir); }

}  // namespace Halvo::Platform::Linux::Calls

#endif  // HALVO_PLATFORM_LINUX_FILE_CALLS_H_
