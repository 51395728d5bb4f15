// Calendar time conversions of the C run-time, kept behind one door.
#ifndef HALVO_PLATFORM_CLOCK_H_
#define HALVO_PLATFORM_CLOCK_H_

#include <cstdint>
#include <ctime>

namespace Halvo::Platform {

// Thread-safe conversion of seconds since 1970 UTC to local calendar time.
std::tm ToLocalTime(std::int64_t secondsSinceEpoch);
// The same to UTC calendar time.
std::tm ToUtcTime(std::int64_t secondsSinceEpoch);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_CLOCK_H_
