// Whole-process `halvo scan` of a generated corpus (about 3,000 files, about
// 420 MiB, 10,000 literal signatures plus the EICAR test file), with
// --jobs 1 and with the default (one thread per core), beside the floor: a
// process that only walks the same folder and reads every file into one
// reused page-aligned buffer. Warm page cache; each figure is the median of
// the runs, and the runs of the three alternate so that a change in the
// machine's load falls on all of them alike.
//
//   host_scan_bench HALVO [repetitions, default 5]
//   HALVO_BASELINE=OTHER_HALVO    also times `OTHER_HALVO scan` (an earlier
//                                 build, without --jobs) in the same runs
//   HALVO_BENCH_NO_CACHE=1        no matcher cache beside the database (the
//                                 one-shot scans then serve from the portable
//                                 matcher while a compile starts and is ended)
//   host_scan_bench --floor FOLDER      (the floor's own process)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <atomic>
#include <new>
#include <thread>
#include <string>

#include "bench/detection_bench.h"
#include "common/signature_file.h"
#include "core/engine.h"

using namespace HalvoBench;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

struct AlignedFree {
    void operator()(char* p) const { ::operator delete[](p, std::align_val_t(4096)); }
};

// Reads every file below `folder` whole with `threads` threads, which take
// the files of the walk in turn, each with one reused page-aligned buffer;
// prints the bytes read.
int ThreadedFloor(const fs::path& folder, unsigned threads) {
    constexpr std::size_t kBuffer = 16 << 20;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::unique_ptr<char[], AlignedFree> buffer(
                static_cast<char*>(::operator new[](kBuffer, std::align_val_t(4096))));
            std::uint64_t mine = 0;
            for (std::size_t i; (i = next++) < files.size();) {
                std::ifstream in;
                in.rdbuf()->pubsetbuf(nullptr, 0);
                in.open(files[i], std::ios::binary);
                while (in.read(buffer.get(), kBuffer) || in.gcount() > 0) mine += static_cast<std::uint64_t>(in.gcount());
            }
            total += mine;
        });
    for (auto& w : workers) w.join();
    std::printf("%llu\n", static_cast<unsigned long long>(total.load()));
    return 0;
}

// Reads every file below `folder` whole; prints the bytes read.
int Floor(const fs::path& folder) {
    constexpr std::size_t kBuffer = 16 << 20;
    std::unique_ptr<char[], AlignedFree> buffer(static_cast<char*>(::operator new[](kBuffer, std::align_val_t(4096))));
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in;
        in.rdbuf()->pubsetbuf(nullptr, 0);
        in.open(entry.path(), std::ios::binary);
        while (in.read(buffer.get(), kBuffer) || in.gcount() > 0) total += static_cast<std::uint64_t>(in.gcount());
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}

std::string Quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `command` and returns its time in seconds; its exit status in `status`.
double Timed(const std::string& command, int& status) {
    const auto start = Clock::now();
    status = std::system(command.c_str());
    return SecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--floor") return Floor(argv[2]);
    if (argc == 4 && std::string_view(argv[1]) == "--floor-threads")
        return ThreadedFloor(argv[3], static_cast<unsigned>(std::max(1, std::atoi(argv[2]))));
    if (argc < 2) {
        std::fprintf(stderr, "usage: host_scan_bench HALVO [repetitions]\n");
        return 2;
    }
    const std::string halvo = argv[1];
    const int reps = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    TempRoot root;
    auto sigs = RandomSignatures(10000, 10000);
    const fs::path corpusDir = root.Path() / "corpus";
    Corpus corpus = MakeCorpus(corpusDir, sigs);
    std::ofstream(corpusDir / "eicar.com", std::ios::binary) << kEicar;
    ++corpus.infected;
    sigs.push_back({"EICAR-Test-File", std::string(kEicar)});
    const fs::path dbDir = root.Path() / "drive_c" / "ProgramData" / "Halvo" / "Database";
    fs::create_directories(dbDir);
    const std::string db = Halvo::Common::EncipherDatabase(Halvo::Common::SerializeDatabasePlaintext(10000, sigs));
    std::ofstream(dbDir / "virus.db", std::ios::binary).write(db.data(), static_cast<std::streamsize>(db.size()));
    // What `halvo db build` and an update leave beside a database: the
    // matcher cache, so that the scans below serve from the matcher this
    // machine measured fastest, as a user's do (a database put there by hand
    // is served by the portable matcher until a start lives long enough).
    if (std::getenv("HALVO_BENCH_NO_CACHE") == nullptr) {
        std::string reason;
        if (!Halvo::Core::Engine::PrepareMatcherCache((dbDir / "virus.db").u16string(), reason))
            std::printf("(no matcher cache: %s)\n", reason.c_str());
    }

    const std::string self = Quoted(fs::canonical("/proc/self/exe"));
    const std::string floor = self + " --floor " + Quoted(corpusDir) + " >/dev/null";
    // As many threads as `halvo scan` takes by default: one per core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string floorAll =
        self + " --floor-threads " + std::to_string(cores) + " " + Quoted(corpusDir) + " >/dev/null";
    const std::string scan = Quoted(halvo) + " scan " + Quoted(corpusDir);
    const std::string one = scan + " --jobs 1 >/dev/null 2>&1";
    const std::string all = scan + " >/dev/null 2>&1";
    // The same process on one small file: start-up and signature load alone.
    std::ofstream(root.Path() / "small.exe", std::ios::binary) << "small";
    const std::string start = Quoted(halvo) + " scan " + Quoted(root.Path() / "small.exe") + " >/dev/null 2>&1";

    int status = 0;
    Timed(floor, status);  // warm the page cache
    Timed(all, status);
    // Exit status 1: threats were found, as they must be.
    if (status == 0 || status == -1) std::printf("(halvo scan found no threat: status %d)\n", status);
    const char* baselineBin = std::getenv("HALVO_BASELINE");
    const std::string baseline =
        baselineBin != nullptr && *baselineBin != '\0' ? Quoted(baselineBin) + " scan " + Quoted(corpusDir) + " >/dev/null 2>&1" : "";
    std::vector<double> floorTimes, floorAllTimes, oneTimes, allTimes, baseTimes, startTimes;
    for (int r = 0; r < reps; ++r) {
        startTimes.push_back(Timed(start, status));
        floorTimes.push_back(Timed(floor, status));
        floorAllTimes.push_back(Timed(floorAll, status));
        oneTimes.push_back(Timed(one, status));
        allTimes.push_back(Timed(all, status));
        if (!baseline.empty()) baseTimes.push_back(Timed(baseline, status));
    }
    const double mib = static_cast<double>(corpus.bytes) / (1 << 20);
    const double f = Median(floorTimes), o = Median(oneTimes), a = Median(allTimes);
    const double fa = Median(floorAllTimes);
    std::printf("%-34s %8zu files %8.0f MiB %5zu infected\n", "halvo scan corpus", corpus.files.size() + 1, mib,
                corpus.infected);
    const double st = Median(startTimes);
    std::printf("%-34s %10.3f s\n", "  reading-only floor", f);
    std::printf("%-34s %10.3f s  (%u threads)\n", "  reading-only floor, all cores", fa, cores);
    std::printf("%-34s %10.3f s\n", "  halvo scan of one small file", st);
    std::printf("%-34s %10.3f s %8.2fx floor\n", "  halvo scan --jobs 1", o, o / f);
    std::printf("%-34s %10.3f s %8.2fx floor %6.2fx --jobs 1 %6.2fx all-core floor\n",
                "  halvo scan (one job per core)", a, a / f, a / o, a / fa);
    Row(Text("halvo scan, %zu files, %.0f MiB, 10,001 signatures, default jobs", corpus.files.size() + 1, mib),
        Text("%.3f s, %.2fx floor", a, a / f), "<= 2x floor");
    Row("  same, default jobs, against the all-core floor", Text("%.2fx all-core floor", a / fa), "<= 1.3x");
    Row("  same, --jobs 1", Text("%.3f s, %.2fx floor", o, o / f), "<= 2.5x floor");
    Row("  reading-only floor (walk, reused aligned buffer)", Text("%.3f s", f), "-");
    Row(Text("  reading-only floor, %u threads taking files in turn", cores), Text("%.3f s", fa), "-");
    Row("  halvo scan of one small file (start, load)", Text("%.3f s", st), "-");
    if (!baseTimes.empty()) {
        const double b = Median(baseTimes);
        std::printf("%-34s %10.3f s %8.2fx floor\n", "  baseline halvo scan", b, b / f);
        std::printf("%-34s %10.2f x  (target at most 0.15)\n", "  default jobs / baseline", a / b);
        std::printf("%-34s %10.2f x  (target at most 0.60)\n", "  --jobs 1 / baseline", o / b);
        Row("  baseline halvo scan (HALVO_BASELINE)", Text("%.3f s", b), "-");
        Row("  default jobs / baseline", Text("%.2fx", a / b), "<= 0.15x");
        Row("  --jobs 1 / baseline", Text("%.2fx", o / b), "<= 0.60x");
    }
    return 0;
}
