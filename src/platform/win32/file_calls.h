// The file calls of the Windows platform sources that tests may make fail
// (platform/testing.h): each is the Win32 call itself unless a test armed a
// fault for it, and then fails as Windows would, FALSE (or an invalid
// handle) with the last error set. Nothing else differs, so the sources call
// these in place of the system's names. Their paths go through Win32Path.
#ifndef HALVO_PLATFORM_WIN32_FILE_CALLS_H_
#define HALVO_PLATFORM_WIN32_FILE_CALLS_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/file_calls.h"
#include "platform/win32/win32_path.h"

namespace Halvo::Platform::Win32::Calls {

// The Windows error that stands for `error`.
inline DWORD ErrorFor(std::errc error) {
    switch (error) {
        case std::errc::no_space_on_device: return ERROR_DISK_FULL;
        case std::errc::permission_denied: return ERROR_ACCESS_DENIED;
        case std::errc::no_such_file_or_directory: return ERROR_FILE_NOT_FOUND;
        case std::errc::device_or_resource_busy: return ERROR_SHARING_VIOLATION;
        case std::errc::read_only_file_system: return ERROR_WRITE_PROTECT;
        case std::errc::io_error: return ERROR_IO_DEVICE;
        default: return ERROR_GEN_FAILURE;
    }
}

inline bool Faulted(FileCalls::FileCall call) {
    if (const auto error = FileCalls::Fault(call)) {
        ::SetLastError(ErrorFor(*error));
        return true;
    }
    return false;
}

inline HANDLE Create(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE templateFile) {
    if (Faulted(FileCalls::FileCall::kOpen)) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(Win32Path(name).c_str(), access, share, security, disposition, flags, templateFile);
}
inline BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
    return Faulted(FileCalls::FileCall::kRead) ? FALSE : ::ReadFile(file, buffer, size, got, overlapped);
}
inline BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    return Faulted(FileCalls::FileCall::kWrite) ? FALSE : ::WriteFile(file, data, size, written, overlapped);
}
inline BOOL FlushFileBuffers(HANDLE file) {
    return Faulted(FileCalls::FileCall::kSync) ? FALSE : ::FlushFileBuffers(file);
}
inline BOOL Move(LPCWSTR from, LPCWSTR to, DWORD flags) {
    return Faulted(FileCalls::FileCall::kRename) ? FALSE : ::MoveFileExW(Win32Path(from).c_str(), Win32Path(to).c_str(), flags);
}
inline BOOL Delete(LPCWSTR name) {
    return Faulted(FileCalls::FileCall::kRemove) ? FALSE : ::DeleteFileW(Win32Path(name).c_str());
}
// Renames (FileRenameInfo) and deletions (FileDispositionInfo) through a
// handle; other classes go to the system untouched.
inline BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
    if (kind == FileRenameInfo && Faulted(FileCalls::FileCall::kRename)) return FALSE;
    if (kind == FileDispositionInfo && Faulted(FileCalls::FileCall::kRemove)) return FALSE;
    return ::SetFileInformationByHandle(file, kind, data, size);
}
// A folder's listing (FileIdBothDirectoryInfo); other classes go to the
// system untouched.
inline BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID data, DWORD size) {
    if (kind == FileIdBothDirectoryInfo && Faulted(FileCalls::FileCall::kList)) return FALSE;
    return ::GetFileInformationByHandleEx(file, kind, data, size);
}

}  // namespace Halvo::Platform::Win32::Calls

#endif  // HALVO_PLATFORM_WIN32_FILE_CALLS_H_
