/*
 * Turns seconds since the epoch into broken-down local or UTC time through the reentrant
 * localtime_r and gmtime_r, which fill the caller's own struct.
 */
#include "platform/clock.h"

namespace Halvo::Platform {

std::tm ToLocalTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    // Zeroed first, so the fields hold defined values even if the conversion fails and fills
    // nothing in.
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

std::tm ToUtcTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm out{};
    gmtime_r(&t, &out);
    return out;
}

}  // namespace Halvo::Platform
