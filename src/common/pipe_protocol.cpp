/*
 * Formats scan times as local text; the never-scanned check formats second 0 anew, so it matches
 * only under the sender's UTC offset.
 */
#include "common/pipe_protocol.h"

#include <ctime>

#include "platform/clock.h"

namespace Halvo::Common {

std::string LastScanText(std::int64_t seconds) {
    const std::tm local = Platform::ToLocalTime(seconds);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

bool IsNeverScannedText(std::string_view text) { return text == LastScanText(0); }

}  // namespace Halvo::Common
