/*
 * Counts the process's threads from the system's listing, and polls that count until it matches an
 * expected value or time runs out.
 */
#include "support/threads.h"

#include <chrono>
#include <filesystem>
#include <thread>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace Halvo::Testing {

std::size_t ThreadCount() {
    // A static initialiser runs once, so only the first call pays for the extra thread.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::size_t n = 0;
#if defined(_WIN32)
    // The system's list of every thread, of which this process's count.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // Zero cannot be a real count, as the calling thread exists.
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    ::CloseHandle(snapshot);
#else
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
    return n;
}

std::size_t SettledThreadCount(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t n = ThreadCount();
    // Waits out counts above and below the target; after a timeout the caller gets the last,
    // differing count.
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

}  // namespace Halvo::Testing
