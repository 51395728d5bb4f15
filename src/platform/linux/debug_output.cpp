/*
 * Writes the text to standard error, resuming after each partial write and giving up silently on
 * the first error, so callers never learn of lost output.
 */
#include "platform/debug_output.h"

#include <unistd.h>

#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

void OutputDebugText(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = Linux::RetryOnEintr([&] { return ::write(STDERR_FILENO, p, left); });
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace Halvo::Platform
