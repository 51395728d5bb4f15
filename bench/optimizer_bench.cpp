// Cleaning a large temporary folder: the link-safe walk against a plain
// std::filesystem walk that reads each size and removes by path (which
// follows links on the way). Prints medians of seven rounds; the two take
// turns going first, since a walk right after another one runs faster.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "optimizer/system_optimizer.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// The folder count covers the session folders. Each holds one cache folder with the files in it,
// so a walk passes 400 directories besides the files.
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 250;  // 50,000 files
constexpr int kRounds = 7;

// Can be called again on a tree that has been cleaned: create_directories accepts folders that are
// still there, and the files are written anew with 16 bytes each.
void Populate(const fs::path& temp) {
    for (int d = 0; d < kFolders; ++d) {
        const fs::path folder = temp / ("session" + std::to_string(d)) / "cache";
        fs::create_directories(folder);
        for (int f = 0; f < kFilesPerFolder; ++f)
            std::ofstream(folder / ("f" + std::to_string(f) + ".tmp")) << "0123456789abcdef";
    }
}

// Fills the folder before the clock starts, because each clean-up empties it and the next would
// have nothing to do. The file count goes out through files, overwriting that of the round before.
double TimeMs(const fs::path& temp, const std::function<std::uint64_t()>& clean, std::uint64_t& files) {
    Populate(temp);
    const auto t0 = std::chrono::steady_clock::now();
    files = clean();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Needs at least one value. With the seven rounds here it returns index 3, the true middle.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    std::string tmpl = (fs::temp_directory_path() / "halvo-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and root can be set only afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const fs::path root = tmpl;
    ::setenv("HALVO_ROOT", root.c_str(), 1);
    // HALVO_ROOT has to be set by now, as this is what places the Windows path inside the
    // temporary root. Both clean-ups then work on the same folder, one by its Windows path and the
    // other by this native one.
    const fs::path temp = *Halvo::Platform::ToNative(u"C:\\Windows\\Temp");

    Halvo::Optimizer::SystemOptimizer optimizer;
    const auto walk = [&] { return optimizer.CleanDirectory(u"C:\\Windows\\Temp", u"*.*", true).filesDeleted; };
    const auto plain = [&] {
        std::uint64_t removed = 0, bytes = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_regular_file(ec)) {
                bytes += it->file_size(ec);  // the cleaners count what they free
                removed += fs::remove(it->path(), ec);
            }
        // Using bytes here gives the size readings a purpose. With 16 bytes in each file the sum
        // is above 0 whenever something was read, so the result is the number removed.
        return bytes > 0 ? removed : 0;
    };

    std::vector<double> walkMs, plainMs;
    std::uint64_t walkFiles = 0, plainFiles = 0;
    for (int round = 0; round < kRounds; ++round) {
        // With seven rounds the link-safe walk goes first in rounds 0, 2, 4 and 6, and the plain
        // one in the other three.
        if (round % 2 == 0) {
            walkMs.push_back(TimeMs(temp, walk, walkFiles));
            plainMs.push_back(TimeMs(temp, plain, plainFiles));
        } else {
            plainMs.push_back(TimeMs(temp, plain, plainFiles));
            walkMs.push_back(TimeMs(temp, walk, walkFiles));
        }
    }
    fs::remove_all(root);
    // If the two removed different numbers of files in their last rounds, their times are not
    // comparable, so the program fails without printing any. The root is already gone by then.
    if (walkFiles != plainFiles) return 1;

    const double w = Median(walkMs), p = Median(plainMs);
    std::printf("clean %llu files in %d folders (median of %d)\n", static_cast<unsigned long long>(walkFiles),
                kFolders, kRounds);
    // Files per millisecond times 1000: 50,000 files in 250 ms are 200,000 files/s.
    std::printf("  CleanDirectory (link-safe walk): %8.1f ms  %8.0f files/s\n", w, walkFiles / w * 1000);
    std::printf("  std::filesystem walk + remove:   %8.1f ms  %8.0f files/s\n", p, plainFiles / p * 1000);
    // Above 1 the link-safe walk is the slower of the two.
    std::printf("  ratio walk/plain: %.2f\n", w / p);
    HalvoBench::Row(HalvoBench::Text("clean-up walk, %llu temporary files", static_cast<unsigned long long>(walkFiles)),
                    HalvoBench::Text("%.0f ms, %.2fx a plain walk and remove", w, w / p), "-");
    return 0;
}
