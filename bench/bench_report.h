// Shared by the benchmarks: medians, peak memory, and the table rows that
// bench/run.sh gathers from every benchmark's output.
#ifndef HALVO_BENCH_BENCH_REPORT_H_
#define HALVO_BENCH_BENCH_REPORT_H_

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Bench {

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in KiB (VmRSS now, VmHWM the peak).
inline long StatusKiB(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key.size() == field.size() + 1 && key.compare(0, field.size(), field) == 0) {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

inline double PeakRssMiB() { return static_cast<double>(StatusKiB("VmHWM")) / 1024.0; }

// Starts a new peak: the next PeakRssMiB reports the most resident memory
// from now on (the kernel resets VmHWM to the current RSS).
inline void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One line of the performance table: what was measured, the figure, the
// target it is held against ("-" when none) and the peak resident memory of
// the process while it was measured.
inline void Row(std::string_view measure, const std::string& figure, std::string_view target) {
    std::printf("row|%.*s|%s|%.*s|%.0f MiB\n", static_cast<int>(measure.size()), measure.data(),
                figure.c_str(), static_cast<int>(target.size()), target.data(), PeakRssMiB());
    std::fflush(stdout);
}

inline std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace Halvo::Bench

#endif  // HALVO_BENCH_BENCH_REPORT_H_
