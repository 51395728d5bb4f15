// Real-time watching under a burst of changes: how fast the directory
// watcher delivers the changes of thousands of new files, whether it misses
// any, what it costs in memory, what the scan backlog costs per change, and
// how long the engine takes until every infected file of a burst is reported.
//
//   realtime_bench [files per burst, default 5000] [rounds, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/bench_report.h"
#include "core/engine.h"
#include "common/signature_file.h"
#include "protection/realtime_monitor.h"
#include "protection/realtime_scan_queue.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Halvo::Protection::FileEvent;
using Halvo::Protection::FileEventType;

// Reads the first word of each line of /proc/self/status until it meets the resident size, which
// the kernel gives in KiB. Returns -1 if the entry is not found.
long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        // Skips the rest of the line, so the next word read is again a key and not one of this
        // line's values.
        in.ignore(1 << 12, '\n');
    }
    return -1;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Both times count from the first write, so they overlap: deliveredMs is not a delay that comes on
// top of createMs.
struct BurstFigures {
    double createMs = 0;      // writing the files
    double deliveredMs = 0;   // first write to the last file's creation event
    std::size_t seen = 0;     // distinct files reported as created
    long rssGrowthKiB = 0;
};

// Runs one burst against a monitor of its own: start watching, create the folder, write the files,
// then wait until each was reported or the time is up. Files that were not reported show as seen
// being smaller than files.
BurstFigures Burst(const fs::path& root, int round, std::size_t files) {
    const fs::path folder = root / "drive_c" / "Users" / "Public" / ("burst" + std::to_string(round));
    Halvo::Protection::RealtimeMonitor monitor;
    std::mutex mutex;
    std::unordered_set<std::u16string> seen;
    // Holds the clock's raw tick count, since the callback stores it while this function may be
    // running. It is turned back into a time point once the monitor has stopped.
    std::atomic<Clock::time_point::rep> lastSeen{0};
    // The round becomes a single character, '0' + round, so it must lie between 0 and 9. The
    // prefix ends in the f that starts each file name, which keeps the event for the folder itself
    // out of the count.
    const std::u16string prefix = u"C:\\Users\\Public\\burst" + std::u16string(1, char16_t(u'0' + round)) + u"\\f";
    // The callback borrows locals that are declared after monitor and so destroyed before it.
    // Stop() therefore has to be called before this function returns.
    monitor.SetFileEventCallback([&](const FileEvent& e) {
        if (e.type != FileEventType::Created || e.path.compare(0, prefix.size(), prefix) != 0) return;
        std::lock_guard<std::mutex> guard(mutex);
        // A path reported twice is inserted once, so repeated events neither raise the count nor
        // move the time of the last new file.
        if (seen.insert(e.path).second) lastSeen.store(Clock::now().time_since_epoch().count());
    });
    monitor.Start();
    // Created only after the monitor has started, so the folder is itself a change that the
    // watcher must pick up before it can see files inside. The pause below allows for that.
    fs::create_directories(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the folder's own watch

    const long rssBefore = RssKiB();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files; ++i) std::ofstream(folder / ("f" + std::to_string(i) + ".exe")) << "MZ";
    const auto written = Clock::now();
    // Ten seconds counted from the last write, not the first, so slow writing does not use up the
    // time allowed for delivery.
    const auto deadline = written + std::chrono::seconds(10);
    for (;;) {
        {
            // The lock covers only this check and is released before the sleep; otherwise the
            // callback would be held up while it has events to record.
            std::lock_guard<std::mutex> guard(mutex);
            if (seen.size() >= files) break;
        }
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read before Stop(), while the monitor still holds its memory. The growth also includes the
    // paths collected in seen.
    const long rssAfter = RssKiB();
    monitor.Stop();

    BurstFigures f;
    f.createMs = std::chrono::duration<double, std::milli>(written - start).count();
    // Read without the lock, which relies on the monitor having been stopped above.
    f.seen = seen.size();
    f.deliveredMs =
        std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(lastSeen.load())) - start).count();
    f.rssGrowthKiB = rssAfter - rssBefore;
    fs::remove_all(folder);
    return f;
}

constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// Milliseconds from the first write of `files` infected files until the
// engine has counted them all (or -1 after 30 s).
double EngineBurst(const fs::path& root, int round, std::size_t files) {
    // Named after the round, so each round writes to a fresh folder while a new engine watches.
    const fs::path folder = root / "drive_c" / "Users" / "Public" / ("threats" + std::to_string(round));
    Halvo::Core::Engine engine;
    // If the engine does not initialise, protection is not started, and either failure gives -1
    // like a timeout.
    if (!engine.Initialize(u"") || !engine.StartRealtimeProtection()) return -1;
    fs::create_directories(folder);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    for (std::size_t i = 0; i < files; ++i)
        std::ofstream(folder / ("t" + std::to_string(i) + ".exe"), std::ios::binary) << kEicar;
    // Polls the engine's own counter every 5 ms, so the figure can be late by about that much. It
    // relies on the new engine starting its count at zero.
    while (engine.GetSystemHealth().threatsDetected < files) {
        if (Clock::now() - start > std::chrono::seconds(30)) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    engine.Shutdown();
    fs::remove_all(folder);
    return ms;
}

// Eight writers each drop `clean` clean files and one infected file into a
// folder of their own under C:\Users, more than the kernel's change queue
// holds: milliseconds from the first write until all eight are reported
// (found through the rescan after the overflow), or -1.
double FloodOfEightWriters(const fs::path& root, int round, std::size_t clean) {
    constexpr int kWriters = 8;
    const fs::path base = root / "drive_c" / "Users" / ("flood" + std::to_string(round));
    // Unlike in the bursts above, the folders exist before the engine starts, so there is no pause
    // for watches on new folders.
    for (int w = 0; w < kWriters; ++w) fs::create_directories(base / std::to_string(w));
    Halvo::Core::Engine engine;
    if (!engine.Initialize(u"") || !engine.StartRealtimeProtection()) return -1;
    const auto start = Clock::now();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([folder = base / std::to_string(w), clean] {
            for (std::size_t i = 0; i < clean; ++i) {
                std::ofstream(folder / ("clean" + std::to_string(i) + ".dll"), std::ios::binary) << "MZ " << i;
                // The infected file comes in the middle of the clean ones, after number 2500 of
                // 5000, so changes are arriving both before and after it.
                if (i == clean / 2) std::ofstream(folder / "eicar.com", std::ios::binary) << kEicar;
            }
        });
    for (auto& t : writers) t.join();
    // Stays -1 unless all eight are counted within 60 seconds of the first write, the writing
    // itself included.
    double ms = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (engine.GetSystemHealth().threatsDetected >= kWriters) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The engine is shut down before the folder goes, so it is not watching while thousands of
    // files are deleted.
    engine.Shutdown();
    fs::remove_all(base);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

    std::random_device rd;
    const fs::path root = fs::temp_directory_path() / ("halvo-bench-" + std::to_string(rd()));
    // Made before the first monitor or engine starts, so the burst folder is the only directory
    // that appears during a watch.
    fs::create_directories(root / "drive_c" / "Users" / "Public");
    ::setenv("HALVO_ROOT", root.c_str(), 1);

    std::vector<double> create, delivered, rss, missed;
    // Stops at ten rounds whatever was asked for, because Burst() puts the round into its path
    // prefix as one digit.
    for (int r = 0; r < rounds && r < 10; ++r) {
        const BurstFigures f = Burst(root, r, files);
        create.push_back(f.createMs);
        delivered.push_back(f.deliveredMs);
        rss.push_back(static_cast<double>(f.rssGrowthKiB));
        // Cannot go below zero: seen holds distinct paths that match the prefix, and no more than
        // files of those are created.
        missed.push_back(static_cast<double>(files - f.seen));
    }
    std::printf("burst of %zu new files, %d rounds (medians)\n", files, rounds);
    std::printf("  writing the files             %8.1f ms\n", Median(create));
    std::printf("  until the last was reported   %8.1f ms\n", Median(delivered));
    std::printf("  files not reported            %8.0f (worst %.0f)\n", Median(missed),
                *std::max_element(missed.begin(), missed.end()));
    std::printf("  resident memory growth        %8.0f KiB\n", Median(rss));
    HalvoBench::Row(HalvoBench::Text("real-time watcher, burst of %zu new files", files),
                    HalvoBench::Text("all reported in %.0f ms, %.0f missed", Median(delivered), Median(missed)), "-");

    // The backlog: cost of noting a change, and its memory when full.
    {
        Halvo::Protection::RealtimeScanQueue::Limits limits;
        limits.quietPeriod = std::chrono::hours(1);  // nothing comes due while measuring
        Halvo::Protection::RealtimeScanQueue queue(
            [](const std::filesystem::path&, const std::u16string&) {}, [](std::size_t, std::size_t) {}, limits);
        queue.Start();
        std::vector<std::u16string> paths;
        // The four varying characters count through 26 * 10 * 26 * 26 = 175,760 combinations, so
        // the 100,000 paths are all different. The last one, i = 99999, ends in filed6-UO.exe.
        for (int i = 0; i < 100000; ++i)
            paths.push_back(u"C:\\Users\\Public\\Documents\\Projects\\file" + std::u16string(1, char16_t(u'a' + i % 26)) +
                            std::u16string(1, char16_t(u'0' + (i / 26) % 10)) + u"-" +
                            std::u16string(1, char16_t(u'A' + (i / 260) % 26)) +
                            std::u16string(1, char16_t(u'A' + (i / 6760) % 26)) + u".exe");
        // Converted ahead of time so that the timed loop measures the queue and not the building
        // of paths. The files do not exist, and the scan callback does nothing.
        std::vector<std::filesystem::path> natives(paths.begin(), paths.end());
        // Taken after both lists are built, so their memory is not charged to the queue.
        const long before = RssKiB();
        std::vector<double> perCall;
        // The first round notes each path for the first time, while the other four note the same
        // paths again. The median of the five therefore leans towards repeated changes.
        for (int round = 0; round < 5; ++round) {
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < paths.size(); ++i) queue.NoteChanged(natives[i], paths[i]);
            perCall.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / paths.size());
        }
        std::printf("scan backlog (limit %zu paths), %zu notes per round, 5 rounds\n", limits.maxPending,
                    paths.size());
        std::printf("  per noted change (median)     %8.0f ns\n", Median(perCall));
        // Read before Stop(), while the paths are still waiting; the hour-long quiet period keeps
        // them from being taken out to scan.
        std::printf("  paths waiting                 %8zu\n", queue.PendingCount());
        std::printf("  resident memory when full     %8ld KiB\n", RssKiB() - before);
        queue.Stop();
    }
    // End to end: the engine scanning a burst of infected files.
    {
        // The one signature's pattern is the whole text that the infected files hold, so each of
        // them matches. The database is written before EngineBurst() initialises its first engine.
        const std::string plain = Halvo::Common::SerializeDatabasePlaintext(
            10000, {Halvo::Common::SignatureRecord{"EICAR-Test-File", std::string(kEicar), {}}});
        fs::create_directories(root / "drive_c" / "ProgramData" / "Halvo" / "Database");
        std::ofstream(root / "drive_c" / "ProgramData" / "Halvo" / "Database" / "virus.db", std::ios::binary)
            << Halvo::Common::EncipherDatabase(plain);
        // Caps the burst, since each of these files is also scanned: the default 5000 becomes
        // 2000, while smaller requests are kept.
        const std::size_t threats = std::min<std::size_t>(files, 2000);
        std::vector<double> times;
        // Always three rounds, whatever the command line says, each with its own engine and
        // folder.
        for (int r = 0; r < 3; ++r) times.push_back(EngineBurst(root, r, threats));
        std::printf("engine: burst of %zu infected files, 3 rounds (median; includes the 500 ms quiet period)\n",
                    threats);
        std::printf("  until all were reported       %8.1f ms\n", Median(times));
        HalvoBench::Row(HalvoBench::Text("real-time scans, burst of %zu infected files", threats),
                        HalvoBench::Text("all reported in %.0f ms", Median(times)), "-");

        std::vector<double> flood;
        for (int r = 0; r < 3; ++r) flood.push_back(FloodOfEightWriters(root, r, files));
        // A failed round is -1 and so below any real time. It would not show up as the worst,
        // which is why it is looked for separately.
        const double worst = *std::max_element(flood.begin(), flood.end());
        // Comparing with == is exact here, because -1 is assigned as it stands and not the result
        // of a calculation.
        const bool missed = std::find(flood.begin(), flood.end(), -1.0) != flood.end();
        std::printf("engine: 8 writers x %zu clean files + 1 infected each, 3 rounds (median)\n", files);
        std::printf("  until all 8 were reported     %8.1f ms (worst %.1f%s)\n", Median(flood), worst,
                    missed ? ", some round missed one" : "");
        // The text for a missed threat has no place for a number, so the median passed along with
        // it is not printed.
        HalvoBench::Row(HalvoBench::Text("real-time scans, 8 writers x %zu clean + 1 infected", files),
                        HalvoBench::Text(missed ? "a threat was missed" : "all 8 reported in %.0f ms", Median(flood)), "-");
    }
    fs::remove_all(root);
    return 0;
}
