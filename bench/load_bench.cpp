// Loading virus.db files of 10,000 and 100,000 signatures (decipher, parse,
// build the matcher), and the engine's memory: resident with 100,000
// signatures loaded, and what a scan of a 100 MiB file adds while it runs.
//
//   load_bench [repetitions, default 5] [signature counts, default 10000 100000]
//   load_bench --memory     (the memory figures, in a process of their own)
//   load_bench --warm-memory (peak resident of a load from the cache)
//   load_bench --cold-memory (peak resident of a load without one, and after
//                             the background compile)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "bench/detection_bench.h"
#include "core/engine.h"
#include "detection/matcher_cache.h"
#include "detection/pattern_matcher.h"
#include "detection/virus_database.h"

using namespace HalvoBench;
namespace fs = std::filesystem;

namespace {

// Enciphers a plaintext database of `count` random signatures and writes it to `path`, making the
// parent folders first, so callers can name a path in a tree that does not exist yet.
void WriteDatabase(const fs::path& path, std::size_t count) {
    fs::create_directories(path.parent_path());
    const std::string db = Halvo::Common::EncipherDatabase(
        Halvo::Common::SerializeDatabasePlaintext(10000, RandomSignatures(count, count)));
    // The stream is a temporary, so it is flushed and closed when this statement ends; a caller
    // may load the file or fork straight after.
    std::ofstream(path, std::ios::binary).write(db.data(), static_cast<std::streamsize>(db.size()));
}

// Fills the database path and the file to scan first, then samples the process around the engine's
// start and around one scan. The result is 1 only when the engine does not start; a failed scan
// still returns 0 and is marked in the output.
int Memory() {
    TempRoot root;
    const fs::path dbPath = root.Path() / "drive_c" / "ProgramData" / "Halvo" / "Database" / "virus.db";
    WriteDatabase(dbPath, 100000);
    const fs::path big = root.Path() / "big.exe";
    {
        // Written as 100 blocks of 1 MiB, so that this process never holds the whole file itself;
        // only the scan should add memory on that scale.
        std::mt19937_64 rng(1);
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 100; ++i) {
            const std::string mib = RandomBytes(rng, 1 << 20);
            out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
        }
    }
    // Printed for comparison only. The engine's figure is the whole resident size after the start,
    // with this not subtracted.
    const long before = StatusKiB("VmRSS:");
    Halvo::Core::Engine& engine = Halvo::Core::Engine::GetInstance();
    if (!engine.Initialize(u"")) {
        std::printf("engine did not start\n");
        return 1;
    }
    const long loaded = StatusKiB("VmRSS:");
    // Loading may have peaked above what stays resident. Without the reset, VmHWM would still
    // report that peak and the scan would be charged for it.
    ResetPeakResident();
    const long baseline = StatusKiB("VmRSS:");
    const auto r = engine.ScanFile(big.u16string());
    // The high-water mark keeps the scan's largest size even if its buffers are freed by now. Both
    // readings are in KiB: a baseline of 122,880 and a peak of 225,280 give 102,400 KiB, printed
    // as 100.0 MiB.
    const long peak = StatusKiB("VmHWM:");
    engine.Shutdown();
    std::printf("%-34s %10.1f MiB  (target under 150; process before start %.1f MiB)\n",
                "engine resident, 100,000 sigs", loaded / 1024.0, before / 1024.0);
    std::printf("%-34s %10.1f MiB  (target at most 110; scan %s)\n", "  added while scanning 100 MiB",
                (peak - baseline) / 1024.0, r.success ? "ran" : "FAILED");
    Row("engine resident, 100,000 signatures loaded", Text("%.1f MiB", loaded / 1024.0), "< 150 MiB");
    Row("added by a scan of a 100 MiB file", Text("%.1f MiB%s", (peak - baseline) / 1024.0, r.success ? "" : " (scan FAILED)"),
        "<= 110 MiB");
    return 0;
}

}  // namespace

// Peak resident of a process that loads 100,000 signatures with the cache
// warm (written by a child process first, so that none of the compile's
// memory is counted).
int WarmMemory() {
    TempRoot root;
    const fs::path path = root.Path() / "db100000";
    WriteDatabase(path, 100000);
    // The child does the cold load and waits for the matcher choice, so whatever that allocates is
    // in its address space and not in the parent's, whose peak is the one reported.
    const pid_t child = fork();
    if (child == 0) {
        Halvo::Detection::VirusDatabase db;
        db.Load(path.u16string());
        // Leaves by `_exit` so that no destructor or exit handler runs in the child: its copy of
        // `root` stands for the folder the parent still uses.
        _exit(db.WaitForMatcher() ? 0 : 1);
    }
    int status = 0;
    // The parent must not load before the child has ended, or the cache might not be complete. The
    // exit status is not what decides success; the check for the cache file below is.
    waitpid(child, &status, 0);
    // Looked up before the parent's own load, so it tells whether that load could be a warm one.
    // When it is false, the figure is still printed but labelled as having no cache.
    const bool cached = fs::is_regular_file(Halvo::Detection::MatcherCachePath(path));
    Halvo::Detection::VirusDatabase db;
    const auto start = Clock::now();
    const bool ok = db.Load(path.u16string());
    const double seconds = SecondsSince(start);
    const double peak = PeakResidentMiB();
    std::printf("%-34s %10.1f MiB  (load %.3f s%s%s)\n", "peak resident, 100,000 sigs, warm", peak, seconds,
                cached ? "" : ", NO CACHE", ok ? "" : ", LOAD FAILED");
    Row("peak resident, 100,000 signatures, cache warm", Text("%.1f MiB%s", peak, cached ? "" : " (no cache)"),
        "<= 120 MiB");
    return 0;
}

// Peak resident of a process that loads 100,000 signatures without a cache:
// when the load returns (the portable matcher serves) and once the
// background choice of a matcher has ended (its compile included).
int ColdMemory() {
    TempRoot root;
    const fs::path path = root.Path() / "db100000";
    WriteDatabase(path, 100000);
    // Drops the peak left by generating and enciphering the signatures, which would otherwise
    // count towards the load.
    ResetPeakResident();
    Halvo::Detection::VirusDatabase db;
    const auto start = Clock::now();
    const bool ok = db.Load(path.u16string());
    const double seconds = SecondsSince(start);
    // Has to be read before `WaitForMatcher`, as it stands for the peak at the moment the load
    // returns.
    const double serving = PeakResidentMiB();
    const double servingNow = StatusKiB("VmRSS:") / 1024.0;
    const auto rest = Clock::now();
    db.WaitForMatcher();
    const double background = SecondsSince(rest);
    // The peak is not reset after the load, so this one spans the load and the background choice
    // together and cannot be lower than a true peak taken earlier.
    const double peak = PeakResidentMiB();
    const double after = StatusKiB("VmRSS:") / 1024.0;
    std::error_code ec;
    // With the error code, a missing cache file does not throw; the line below then prints 0.0
    // MiB. A file of 5,242,880 bytes prints as 5.0 MiB.
    const auto cacheBytes = fs::file_size(Halvo::Detection::MatcherCachePath(path), ec);
    std::printf("%-34s %10.1f MiB  (resident once loaded; %.1f MiB once chosen; cache %.1f MiB)\n", "  now",
                servingNow, after, ec ? 0.0 : static_cast<double>(cacheBytes) / (1 << 20));
    std::printf("%-34s %10.1f MiB  (load %.3f s%s)\n", "peak resident, 100,000 sigs, cold", serving, seconds,
                ok ? "" : ", LOAD FAILED");
    std::printf("%-34s %10.1f MiB  (%.3f s more; %s chosen)\n", "  with the background choice", peak, background,
                db.CompiledMatcherServes() ? "Hyperscan" : "portable");
    Row("peak resident, 100,000 signatures, cold start (serving)", Text("%.1f MiB", serving), "<= 64 MiB");
    Row("  until the background choice has ended", Text("%.1f MiB, %.2f s, %s chosen", peak, background,
                                                         db.CompiledMatcherServes() ? "Hyperscan" : "portable"), "-");
    return 0;
}

int main(int argc, char** argv) {
    // The memory modes are recognised only as the first argument and ignore the rest. Any other
    // first argument is read as the repetition count, where text that is not a number becomes 0
    // and is raised to 1.
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return Memory();
    if (argc > 1 && std::strcmp(argv[1], "--cold-memory") == 0) return ColdMemory();
    if (argc > 1 && std::strcmp(argv[1], "--warm-memory") == 0) return WarmMemory();
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {10000, 100000};
    TempRoot root;
    std::printf("%-34s %10s %10s %10s\n", "database load", "signatures", "median s", "target s");
    for (std::size_t count : counts) {
        const fs::path path = root.Path() / ("db" + std::to_string(count));
        WriteDatabase(path, count);
        const fs::path cache = Halvo::Detection::MatcherCachePath(path);
        // Large databases get fewer rounds: with 5 repetitions, 10,000 signatures run 5 times and
        // 100,000 run 5 / 2 + 1 = 3 times.
        const int runs = count > 10000 ? std::max(1, reps / 2 + 1) : reps;
        // Cold: no cache; the load returns once the matcher it scans with is
        // built (the compile and choice then run on in a child process,
        // timed apart as the time until they have ended).
        std::vector<double> cold, background, warm;
        for (int r = 0; r < runs; ++r) {
            std::error_code ec;
            // The round before may have left a cache, which would turn this load into a warm one.
            // The error code lets the first round pass, where there is nothing to remove.
            fs::remove(cache, ec);
            auto db = std::make_unique<Halvo::Detection::VirusDatabase>();
            const auto start = Clock::now();
            const bool ok = db->Load(path.u16string());
            cold.push_back(SecondsSince(start));
            // A load that fails or comes up short could look fast, so it is reported; its time
            // stays in the median all the same.
            if (!ok || db->RecordCount() != count) std::printf("(load failed)\n");
            const auto rest = Clock::now();
            // Besides ending the timing, this keeps a round's background work from running into
            // the next round's removal and load, and after the last round it lets the cache be
            // finished for the warm loads.
            db->WaitForMatcher();
            background.push_back(SecondsSince(rest));
        }
        const bool cached = fs::is_regular_file(cache);
        // Nothing removes the cache here, so each round can use what the last cold round left. The
        // clock stops before `db` is destroyed, which keeps teardown out of the figure.
        for (int r = 0; r < runs; ++r) {
            Halvo::Detection::VirusDatabase db;
            const auto start = Clock::now();
            const bool ok = db.Load(path.u16string());
            warm.push_back(SecondsSince(start));
            if (!ok || db.RecordCount() != count) std::printf("(load failed)\n");
        }
        // Targets exist for 10,000 and 100,000 signatures only; other counts show a dash.
        std::printf("%-34s %10zu %10.3f %10s\n", "  cold (no cache)", count, Median(cold),
                    count == 10000 ? "0.05" : count == 100000 ? "0.3" : "-");
        std::printf("%-34s %10zu %10.3f %10s\n", "  then the background choice", count, Median(background), "-");
        std::printf("%-34s %10zu %10.3f %10s%s\n", "  warm (cache)", count, Median(warm),
                    count == 10000 ? "0.04" : count == 100000 ? "0.25" : "-", cached ? "" : "  (no cache written)");
        Row(Text("database load, %zu signatures, cache cold", count), Text("%.3f s", Median(cold)),
            count == 10000 ? "<= 0.05 s" : count == 100000 ? "<= 0.3 s" : "-");
        Row(Text("  background compile and choice after it, %zu", count), Text("%.3f s", Median(background)), "-");
        Row(Text("database load, %zu signatures, cache warm", count),
            Text("%.3f s%s", Median(warm), cached ? "" : " (no cache)"),
            count == 10000 ? "<= 0.04 s" : count == 100000 ? "<= 0.25 s" : "-");
#if HALVO_HAVE_HYPERSCAN
        if (count == 10000) {
            // The matcher alone: as built (two databases) and as one.
            const auto records = RandomSignatures(count, count);
            std::vector<std::string_view> patterns;
            // The views point into `records`, which therefore has to outlive the matchers built
            // from them.
            for (const auto& r : records) patterns.push_back(r.pattern);
            for (const bool one : {false, true}) {
                std::vector<double> build;
                for (int r = 0; r < reps; ++r) {
                    const auto start = Clock::now();
                    // `{count, 1}` asks for a single database, while the default `Sharding` gives
                    // the split a normal build uses. Only construction lies between the two clock
                    // readings.
                    const Halvo::Detection::LiteralMatcher matcher(
                        patterns, one ? Halvo::Detection::LiteralMatcher::Sharding{count, 1}
                                      : Halvo::Detection::LiteralMatcher::Sharding{});
                    build.push_back(SecondsSince(start));
                }
                std::printf("%-34s %10zu %10.3f\n", one ? "  matcher only, as 1 database" : "  matcher only, as built",
                            count, Median(build));
            }
        }
#endif
    }
    return 0;
}
