// Shared pieces of the detection benchmarks: random signatures and a
// temporary machine root (timing and memory figures: bench_report.h).
#ifndef HALVO_BENCH_DETECTION_BENCH_H_
#define HALVO_BENCH_DETECTION_BENCH_H_

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "common/signature_file.h"

namespace HalvoBench {

inline std::string RandomBytes(std::mt19937_64& rng, std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t r = rng();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(r >> (8 * k));
    }
    return s;
}

// `count` random literal signatures of 12 to 40 bytes.
inline std::vector<Halvo::Common::SignatureRecord> RandomSignatures(std::size_t count,
                                                                       std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Halvo::Common::SignatureRecord> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].name = "Bench.Random." + std::to_string(i);
        out[i].pattern = RandomBytes(rng, 12 + rng() % 29);
    }
    return out;
}

inline Halvo::Common::SignatureFile AsFile(std::vector<Halvo::Common::SignatureRecord> records) {
    Halvo::Common::SignatureFile file;
    file.versionNumber = 10000;
    file.announcedCount = static_cast<std::uint32_t>(records.size());
    file.recordsRead = file.announcedCount;
    file.records = std::move(records);
    return file;
}

// A fresh machine root for the process (HALVO_ROOT), removed on destruction.
class TempRoot {
public:
    TempRoot() {
        path_ = std::filesystem::temp_directory_path() /
                ("halvo-detection-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
        ::setenv("HALVO_ROOT", path_.c_str(), 1);
    }
    ~TempRoot() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace HalvoBench

#endif  // HALVO_BENCH_DETECTION_BENCH_H_
