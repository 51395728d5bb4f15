/*
 * Covers what tests need from the host system beyond the standard library: detecting Wine, setting
 * a file's time, appending to a file that others hold open, and holding a file against all others.
 * On Windows the file calls choose their share modes explicitly; elsewhere the standard library
 * does the work. Failures come back as false and are not thrown.
 */
#include "support/host.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace Halvo::Testing {

bool RunningOnWine() {
#ifdef _WIN32
    // Wine's ntdll exports this function and Windows' own does not. The answer cannot change while
    // the process runs, so it is looked up once.
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

bool SetLastWriteTime(const std::filesystem::path& path, std::filesystem::file_time_type time) {
#ifdef _WIN32
    // 100-nanosecond intervals since 1601-01-01.
    const auto sinceUnix = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(time).time_since_epoch());
    // The constant moves the start from 1970 to 1601. One second after the Unix epoch is 10000000
    // ticks, which gives 116444736010000000.
    const std::uint64_t ticks = static_cast<std::uint64_t>(sinceUnix.count() / 100) + 116444736000000000ULL;
    FILETIME stamp;
    stamp.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFULL);
    stamp.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // FILE_FLAG_BACKUP_SEMANTICS lets the call open folders as well as files, and sharing
    // everything lets it work beside other open handles that allow it.
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const bool set = ::SetFileTime(handle, nullptr, nullptr, &stamp) != 0;
    ::CloseHandle(handle);
    return set;
#else
    std::error_code error;
    std::filesystem::last_write_time(path, time, error);
    return !error;
#endif
}

bool AppendSharingAll(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
    // With append access alone, each write lands at the end of the file. OPEN_EXISTING makes a
    // missing file a failure, whereas the stream used elsewhere creates it.
    const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                    written == bytes.size();
    ::CloseHandle(handle);
    return ok;
#else
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the test brings out write errors that buffering would hide until the stream
    // closes.
    return static_cast<bool>(out.flush());
#endif
}

#ifdef _WIN32
ExclusiveHold::ExclusiveHold(const std::filesystem::path& path) {
    // Share mode 0 makes other opens fail while this object lives. If someone already has the file
    // open, this call fails itself and nothing is held.
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    // A failed open returns INVALID_HANDLE_VALUE, which is not null, so it is kept out of the
    // member that the destructor compares with null.
    if (handle != INVALID_HANDLE_VALUE) handle_ = handle;
}

ExclusiveHold::~ExclusiveHold() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
}
#endif

}  // namespace Halvo::Testing
