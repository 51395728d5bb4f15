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

struct Corpus {
    std::vector<std::filesystem::path> files;
    std::uint64_t bytes = 0;
    std::size_t infected = 0;
};

// The folder scan corpus under `root`, some of its files infected with one
// of `sigs`: mostly small files, a few hundred of some hundred KiB, a few large ones.
inline Corpus MakeCorpus(const std::filesystem::path& root, const std::vector<Halvo::Common::SignatureRecord>& sigs) {
    static const char* kExt[] = {".exe", ".dll", ".sys", ".js", ".pdf", ".docx", ".zip", ".bat"};
    std::mt19937_64 rng(7);
    Corpus corpus;
    for (int i = 0; i < 3000; ++i) {
        std::size_t size;
        if (i % 150 == 0) size = (4 + rng() % 12) << 20;          // 20 files of 4..16 MiB
        else if (i % 10 == 0) size = (64 + rng() % 1024) << 10;   // ~280 of 64 KiB..1 MiB
        else size = 1024 + rng() % (48 << 10);                    // the rest up to 49 KiB
        std::string content = RandomBytes(rng, size);
        if (i % 97 == 0) {
            const auto& p = sigs[rng() % sigs.size()].pattern;
            content.replace(rng() % (size - p.size()), p.size(), p);
            ++corpus.infected;
        }
        const std::filesystem::path dir = root / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7));
        std::filesystem::create_directories(dir);
        const std::filesystem::path file = dir / ("f" + std::to_string(i) + kExt[i % 8]);
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        corpus.files.push_back(file);
        corpus.bytes += size;
    }
    return corpus;
}

// A fresh machine root for the process (HALVO_ROOT), removed on destruction.
class TempRoot {
public:
    TempRoot() {
        path_ = std::filesystem::temp_directory_path() /
                ("halvo-detection-bench-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
#if defined(_WIN32)
        _putenv_s("HALVO_ROOT", path_.string().c_str());
#else
        ::setenv("HALVO_ROOT", path_.c_str(), 1);
#endif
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
