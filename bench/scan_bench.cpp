// A folder scan through FileScanner::ScanDirectory of a generated corpus
// (about 3,000 files, about 400 MiB, 10,000 signatures, some files infected)
// against the sum of reading the same files into a reused buffer and
// matching the same bytes in memory. Warm page cache, single thread.
//
//   scan_bench [repetitions, default 5]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>

#include "bench/detection_bench.h"
#include "detection/file_scanner.h"
#include "detection/virus_database.h"
#include "platform/input_file.h"

using namespace HalvoBench;
namespace fs = std::filesystem;

namespace {

// Memory from the aligned operator new[] has to go back through the aligned operator delete[] with
// the same alignment. The default deleter of unique_ptr would call the plain form, so the 4096
// here and the one at the allocation must change together.
struct AlignedFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(4096)); }
};

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so the lower bound of 1 guarantees a sample for
    // each median.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    TempRoot root;
    const auto sigs = RandomSignatures(10000, 10000);
    const Corpus corpus = MakeCorpus(root.Path() / "corpus", sigs);
    auto db = std::make_shared<Halvo::Detection::VirusDatabase>();
    db->Replace(AsFile(sigs));
    // Wait before any clock starts, so that neither the scans nor the in-memory matching is timed
    // while the matcher is still being prepared.
    db->WaitForMatcher();
    Halvo::Detection::FileScanner scanner(db);

    // The buffer is sized by the largest file, so every file fits whole and no allocation falls
    // inside the timed reads.
    std::size_t largest = 0;
    for (const auto& f : corpus.files) largest = std::max<std::size_t>(largest, fs::file_size(f));
    std::unique_ptr<char[], AlignedFree> buffer(static_cast<char*>(::operator new[](largest, std::align_val_t(4096))));

    // Read whole into one reused page-aligned buffer.
    auto readAll = [&] {
        std::uint64_t total = 0;
        for (const auto& f : corpus.files) {
            Halvo::Platform::InputFile in;
            if (in.Open(f)) continue;
            std::error_code ec;
            // A read may return less than asked, so each one continues at got until it reports 0
            // bytes (end of file) or fails. Either way the loop moves on to the next file.
            for (std::size_t got = 0; const auto n = in.Read(buffer.get() + got, largest - got, ec);) {
                if (*n == 0) break;
                got += *n;
                total += *n;
            }
        }
        return total;
    };
    readAll();  // warm the page cache

    // Holds the whole corpus in memory at once, loaded ahead of the timing so that the match
    // figure contains no file access.
    std::vector<std::string> contents;
    contents.reserve(corpus.files.size());
    for (const auto& f : corpus.files) contents.push_back(Halvo::Detection::FileScanner::ReadFileContent(f));

    std::vector<double> scan, read, match;
    Halvo::Detection::ScanResult last;
    // The three measurements take turns within a repetition, so a slow drift of the machine
    // touches all of them rather than one.
    for (int r = 0; r < reps; ++r) {
        auto start = Clock::now();
        last = scanner.ScanDirectory((root.Path() / "corpus").u16string(), true);
        scan.push_back(SecondsSince(start));

        start = Clock::now();
        readAll();
        read.push_back(SecondsSince(start));

        start = Clock::now();
        std::size_t hits = 0;
        std::string name;
        for (const auto& c : contents) hits += db->FindPattern(c, name);
        match.push_back(SecondsSince(start));
        // A wrong count is only printed. It marks the timings as doubtful but does not change the
        // exit status.
        if (hits != corpus.infected) std::printf("(match found %zu of %zu)\n", hits, corpus.infected);
    }
    if (last.filesScanned != corpus.files.size() || last.threatsFound != corpus.infected)
        std::printf("(scan counted %zu files, %zu threats; expected %zu, %zu)\n", last.filesScanned,
                    last.threatsFound, corpus.files.size(), corpus.infected);

    const double mib = static_cast<double>(corpus.bytes) / (1 << 20);
    // The cost a scan cannot avoid on one thread. With medians of 0.10 s for reading and 0.20 s
    // for matching, a scan of 0.36 s gives 0.36 / 0.30 = 1.20x.
    const double base = Median(read) + Median(match);
    std::printf("%-34s %8zu files %8.0f MiB %5zu infected\n", "folder scan corpus", corpus.files.size(), mib,
                corpus.infected);
    // Sizes are shown in MiB (2^20) but rates in GB (10^9): 400 MiB is 419,430,400 bytes, which in
    // 0.2 s makes 2.10 GB/s.
    std::printf("%-34s %10.3f s %8.2f GB/s\n", "  ScanDirectory", Median(scan), corpus.bytes / Median(scan) / 1e9);
    std::printf("%-34s %10.3f s %8.2f GB/s\n", "  read into a reused buffer", Median(read), corpus.bytes / Median(read) / 1e9);
    std::printf("%-34s %10.3f s %8.2f GB/s\n", "  match the bytes in memory", Median(match), corpus.bytes / Median(match) / 1e9);
    std::printf("%-34s %10.2f x  (target at most 1.30)\n", "  scan / (read + match)", Median(scan) / base);
    Row(Text("folder scan, %zu files, %.0f MiB, 10,000 signatures", corpus.files.size(), mib),
        Text("%.3f s, %.2fx (read + match)", Median(scan), Median(scan) / base), "<= 1.30x");
    Row("  plain read of the same files, reused buffer", Text("%.3f s", Median(read)), "-");
    Row("  matching the same bytes in memory", Text("%.3f s", Median(match)), "-");
    return 0;
}
