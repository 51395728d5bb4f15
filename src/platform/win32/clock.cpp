#include "platform/clock.h"

#include <time.h>

namespace Halvo::Platform {

std::tm ToLocalTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm out{};
    // The C run-time's thread-safe form (its arguments are the other way
    // round from localtime_r).
    ::localtime_s(&out, &t);
    return out;
}

std::tm ToUtcTime(std::int64_t secondsSinceEpoch) {
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm out{};
    ::gmtime_s(&out, &t);
    return out;
}

}  // namespace Halvo::Platform
