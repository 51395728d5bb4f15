// The engine's health summary.
#ifndef HALVO_CORE_HEALTH_RECORD_H_
#define HALVO_CORE_HEALTH_RECORD_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace Halvo::Core {

// 100-nanosecond ticks since 1970-01-01 UTC.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Ticks>;

struct HealthRecord {
    std::int32_t score = 0;
    bool realtimeActive = false;
    std::string dbVersion;
    TimePoint lastScan{};  // the clock's epoch until a scan finished
    std::uint64_t threatsDetected = 0;
    std::uint64_t quarantinedItems = 0;
};

}  // namespace Halvo::Core

#endif  // HALVO_CORE_HEALTH_RECORD_H_
