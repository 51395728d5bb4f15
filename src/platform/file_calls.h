// The fault seam's side inside the platform layer: each system's file-call
// wrappers (linux/file_calls.h, win32/file_calls.h) ask here, before the real
// call, whether a test armed this one to fail (platform/testing.h). Private
// to the platform layer.
#ifndef HALVO_PLATFORM_FILE_CALLS_H_
#define HALVO_PLATFORM_FILE_CALLS_H_

#include <atomic>
#include <optional>
#include <system_error>

#include "platform/testing.h"

namespace Halvo::Platform::FileCalls {

using TestHooks::FileCall;

namespace Detail {
// Whether any fault is armed; read on every call, so that the seam costs one
// relaxed load while none is.
extern std::atomic<bool> g_armed;
std::optional<std::errc> Take(FileCall call);
}  // namespace Detail

// The error a test made this call fail with, or none: the call then goes to
// the system. Counts the call while faults are armed.
inline std::optional<std::errc> Fault(FileCall call) {
    if (!Detail::g_armed.load(std::memory_order_relaxed)) return std::nullopt;
    return Detail::Take(call);
}

}  // namespace Halvo::Platform::FileCalls

#endif  // HALVO_PLATFORM_FILE_CALLS_H_
