// What on-access blocking adds to an open: open()+close() of a clean file in
// a child process, in a loop, with blocking off and on, side by side; with it
// on, for a file whose clean verdict is cached and for first opens (files
// written anew, so each open is scanned). Needs root; runs on a tmpfs in a
// mount namespace of its own, so no other program's opens are marked.
//
//   onaccess_bench [opens per round, default 20000] [rounds, default 5]
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "common/signature_file.h"
#include "core/engine.h"

namespace {

namespace fs = std::filesystem;
using HalvoBench::Clock;

// Microseconds per open()+close() of `files` (taken in turn), `opens` of
// them, in a child process; -1 when an open fails.
double OpenMicros(const std::vector<fs::path>& files, int opens) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        const auto start = Clock::now();
        for (int i = 0; i < opens; ++i) {
            const int fd = ::open(files[static_cast<std::size_t>(i) % files.size()].c_str(), O_RDONLY);
            if (fd < 0) ::_exit(1);
            ::close(fd);
        }
        const double us = HalvoBench::SecondsSince(start) * 1e6 / opens;
        (void)!::write(pipefd[1], &us, sizeof us);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    double us = -1;
    if (::read(pipefd[0], &us, sizeof us) != sizeof us) us = -1;
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    const int opens = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skipped: on-access blocking needs root and a mount namespace of its own\n");
        return 0;
    }
    const fs::path root = fs::temp_directory_path() / ("halvo-onaccess-bench-" + std::to_string(::getpid()));
    const fs::path folder = root / "guarded";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256m") != 0) {
        std::printf("skipped: no tmpfs\n");
        return 0;
    }
    ::setenv("HALVO_ROOT", root.c_str(), 1);
    const fs::path db = root / "drive_c" / "ProgramData" / "Halvo" / "Database" / "virus.db";
    fs::create_directories(db.parent_path());
    std::vector<Halvo::Common::SignatureRecord> records;
    for (int i = 0; i < 10000; ++i) records.push_back({"Bench." + std::to_string(i), "BENCH-SIGNATURE-" + std::to_string(i), {}});
    std::ofstream(db, std::ios::binary)
        << Halvo::Common::EncipherDatabase(Halvo::Common::SerializeDatabasePlaintext(10000, records));

    const fs::path cached = folder / "clean.txt";
    std::ofstream(cached) << std::string(4096, 'c');
    auto& engine = Halvo::Core::Engine::GetInstance();
    if (!engine.Initialize(u"")) return 1;

    std::vector<double> off, on, first;
    for (int r = 0; r < rounds; ++r) off.push_back(OpenMicros({cached}, opens));
    engine.SetRealtimePaths({folder.u16string()});
    engine.SetOnAccessBlocking(true);
    engine.StartRealtimeProtection();
    if (!engine.OnAccessBlocking()) {
        std::printf("skipped: on-access blocking did not start (see the log)\n");
        engine.Shutdown();
        return 0;
    }
    for (int r = 0; r < rounds; ++r) on.push_back(OpenMicros({cached}, opens));
    // First opens: files of 4 KiB written anew for each round.
    const int fresh = std::min(opens, 2000);
    for (int r = 0; r < rounds; ++r) {
        std::vector<fs::path> files;
        for (int i = 0; i < fresh; ++i) {
            files.push_back(folder / ("new-" + std::to_string(r) + "-" + std::to_string(i)));
            std::ofstream(files.back()) << std::string(4096, static_cast<char>('a' + i % 26));
        }
        first.push_back(OpenMicros(files, fresh));
    }
    engine.Shutdown();
    ::umount2(folder.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root, ec);

    const double offUs = HalvoBench::Median(off), onUs = HalvoBench::Median(on), firstUs = HalvoBench::Median(first);
    std::printf("open()+close() of a clean 4 KiB file, median of %d rounds of %d:\n", rounds, opens);
    std::printf("  blocking off:            %.2f us\n", offUs);
    std::printf("  blocking on, cached:     %.2f us (+%.2f us)\n", onUs, onUs - offUs);
    std::printf("  blocking on, first open: %.2f us (+%.2f us; 10,000 signatures)\n", firstUs, firstUs - offUs);
    HalvoBench::Row("on-access: added to open+close, cached clean file", HalvoBench::Text("+%.2f us", onUs - offUs),
                    "<= 5 us");
    HalvoBench::Row("on-access: added to open+close, first open (4 KiB)", HalvoBench::Text("+%.2f us", firstUs - offUs),
                    "-");
    return 0;
}
