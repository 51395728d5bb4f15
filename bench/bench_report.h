// Shared by every benchmark: timing, medians, memory figures, and the table
// rows that bench/run.sh gathers from the benchmarks' output.
#ifndef HALVO_BENCH_BENCH_REPORT_H_
#define HALVO_BENCH_BENCH_REPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace HalvoBench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak).
inline long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

// Resets the peak resident size (VmHWM) to the current one, so that the
// next peak is that of what follows.
inline void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double PeakResidentMiB() { return static_cast<double>(StatusKiB("VmHWM:")) / 1024.0; }

// printf into a std::string.
template <typename... Args>
std::string Text(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// One line of the performance table that bench/run.sh prints: what was
// measured, the figure, the target it is held against ("-" when none), and
// the peak resident memory of the process so far (see ResetPeakResident).
inline void Row(std::string_view measure, const std::string& figure, std::string_view target) {
    std::printf("row|%.*s|%s|%.*s|%.0f MiB\n", static_cast<int>(measure.size()), measure.data(),
                figure.c_str(), static_cast<int>(target.size()), target.data(), PeakResidentMiB());
    std::fflush(stdout);
}

}  // namespace HalvoBench

#endif  // HALVO_BENCH_BENCH_REPORT_H_
