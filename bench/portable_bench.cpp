// The portable matcher alone: build time, memory and single-thread
// throughput over a 100 MiB random buffer fed in 256 KiB pieces, with random
// literal signatures (12 to 40 bytes), and at 10,000 signatures over 20 MiB
// contents of runs of one byte with some signatures holding such runs (build
// s, GB/s), and at 10,000 signatures with as many watched anchors of 4 to 8
// bytes (as wildcard signatures add). Each count runs in a process of its
// own (bench/run.sh), so the memory figures are its own.
//
//   portable_bench [repetitions, default 5] [signature counts, default 10000]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/detection_bench.h"
#include "detection/portable_matcher.h"
#include "detection/testing.h"

using namespace HalvoBench;

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {10000};
    constexpr std::size_t kBuffer = std::size_t{100} << 20;
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    std::mt19937_64 rng(42);
    const std::string buffer = RandomBytes(rng, kBuffer);

    std::printf("%-34s %10s %10s %10s %12s %10s\n", "portable matcher", "signatures", "build s", "index MiB",
                "+ RSS MiB", "GB/s");
    for (std::size_t count : counts) {
        const auto records = RandomSignatures(count, count);
        std::vector<std::string_view> patterns;
        for (const auto& r : records) patterns.push_back(r.pattern);

        std::vector<double> build;
        for (int r = 0; r + 1 < reps; ++r) {
            const auto start = Clock::now();
            const Halvo::Detection::PortableMatcher m(patterns);
            build.push_back(SecondsSince(start));
        }
        const long before = StatusKiB("VmRSS:");
        ResetPeakResident();
        const auto start = Clock::now();
        const Halvo::Detection::PortableMatcher matcher(patterns);
        build.push_back(SecondsSince(start));
        const double added = (StatusKiB("VmHWM:") - before) / 1024.0;
        const double index = matcher.MemoryBytes() / 1048576.0;

        std::vector<double> times;
        for (int r = 0; r < reps; ++r) {
            const auto t = Clock::now();
            auto scan = matcher.Begin();
            for (std::size_t at = 0; at < buffer.size(); at += kPiece)
                scan.Feed(std::string_view(buffer).substr(at, kPiece));
            if (scan.Finish()) std::printf("(unexpected match)\n");
            times.push_back(SecondsSince(t));
        }
        const double gbps = kBuffer / Median(times) / 1e9;
        std::printf("%-34s %10zu %10.3f %10.1f %12.1f %10.2f\n", "  256 KiB pieces", count, Median(build), index,
                    added, gbps);
        const bool t10 = count == 10000, t100 = count == 100000;
        Row(Text("portable matcher, %zu signatures, 256 KiB pieces", count), Text("%.2f GB/s", gbps),
            t10 ? ">= 0.5 GB/s" : "-");
        {
            // The same with the plain probe loop, as CPUs without AVX2 run it.
            Halvo::Detection::TestHooks::SetVectorProbes(false);
            std::vector<double> plain;
            for (int r = 0; r < reps; ++r) {
                const auto t = Clock::now();
                auto scan = matcher.Begin();
                for (std::size_t at = 0; at < buffer.size(); at += kPiece)
                    scan.Feed(std::string_view(buffer).substr(at, kPiece));
                if (scan.Finish()) std::printf("(unexpected match)\n");
                plain.push_back(SecondsSince(t));
            }
            Halvo::Detection::TestHooks::SetVectorProbes(true);
            const double plainGbps = kBuffer / Median(plain) / 1e9;
            std::printf("  %-52s %10s %10.2f\n", "same, plain probe loop (no AVX2)", "", plainGbps);
            Row(Text("portable matcher, %zu signatures, plain probe loop", count), Text("%.2f GB/s", plainGbps), "-");
        }
        Row(Text("portable matcher build, %zu signatures", count), Text("%.3f s", Median(build)),
            t10 ? "<= 0.2 s" : "-");
        if (count == 10000) {
            // Wildcard signatures have their anchors (4 to 8 exact bytes
            // each) searched in the same pass as the literals, watched: the
            // literals plus as many random anchors, over the same buffer.
            std::mt19937_64 anchorRng(43);
            std::vector<std::string> anchors(count);
            for (auto& a : anchors) a = RandomBytes(anchorRng, 4 + anchorRng() % 5);
            std::vector<std::string_view> mixed = patterns;
            mixed.insert(mixed.end(), anchors.begin(), anchors.end());
            const auto b0 = Clock::now();
            const Halvo::Detection::PortableMatcher both(mixed);
            const double mixedBuild = SecondsSince(b0);
            std::vector<double> t;
            std::size_t noted = 0;
            for (int r = 0; r < reps; ++r) {
                const auto s0 = Clock::now();
                auto scan = both.Begin();
                scan.Watch(static_cast<std::uint32_t>(count));
                for (std::size_t at = 0; at < buffer.size(); at += kPiece)
                    scan.Feed(std::string_view(buffer).substr(at, kPiece));
                if (scan.Finish()) std::printf("(unexpected match)\n");
                noted = scan.Watched().Hits().size();
                t.push_back(SecondsSince(s0));
            }
            const double z = kBuffer / Median(t) / 1e9;
            std::printf("  %-52s %10.3f %10.2f  (%zu anchors seen)\n", "+ 10,000 watched anchors of 4-8 bytes",
                        mixedBuild, z, noted);
            Row(Text("portable matcher, %zu signatures + %zu anchors of 4-8 bytes", count, count),
                Text("%.2f GB/s", z), "-");

            // Files hold long runs of NULs and 0xFF (headers, padding, sparse
            // images), and signatures short ones: the signature sets above
            // with some of them given a run of one byte, over contents made
            // of such runs, fed in 256 KiB pieces.
            struct RunCase {
                const char* label;
                int percent;        // share of the signatures given a run
                std::size_t run;    // its length
                bool leading;       // at the start of the signature, else anywhere
                char byte;
                int content;        // 0: all `byte`; 1: random with runs of `byte` of 8 to 4096 bytes
            };
            const RunCase runCases[] = {
                {"NUL buffer, 5 % with a run of 8 NULs", 5, 8, false, '\0', 0},
                {"NUL buffer, 1 % with 8 leading NULs", 1, 8, true, '\0', 0},
                {"NUL buffer, 5 % with a run of 6 NULs", 5, 6, false, '\0', 0},
                {"0xFF buffer, 5 % with a run of 8 0xFF", 5, 8, false, '\xff', 0},
                {"NUL runs in random data, 5 % with a run of 8 NULs", 5, 8, false, '\0', 1},
            };
            constexpr std::size_t kRunBuffer = std::size_t{20} << 20;
            for (const RunCase& rc : runCases) {
                auto withRuns = RandomSignatures(count, count);
                std::mt19937 pick(7);
                for (auto& r : withRuns)
                    if (static_cast<int>(pick() % 100) < rc.percent) {
                        const std::size_t at = rc.leading ? 0 : pick() % (r.pattern.size() - rc.run + 1);
                        r.pattern.replace(at, rc.run, rc.run, rc.byte);
                    }
                std::vector<std::string_view> runPatterns;
                for (const auto& r : withRuns) runPatterns.push_back(r.pattern);
                const auto b0 = Clock::now();
                const Halvo::Detection::PortableMatcher runs(runPatterns);
                const double runBuild = SecondsSince(b0);
                std::string content(kRunBuffer, rc.byte);
                if (rc.content == 1) {
                    content = RandomBytes(rng, kRunBuffer);
                    for (std::size_t at = 0; at < content.size();) {
                        const std::size_t n = std::min<std::size_t>(8 + rng() % 4089, content.size() - at);
                        content.replace(at, n, n, rc.byte);
                        at += n + rng() % 8192;
                    }
                }
                // A content of one byte holds none of these signatures.
                const auto expected = rc.content == 0 ? std::nullopt
                                                      : Halvo::Detection::FindFirstLinear(runPatterns, content);
                std::vector<double> t;
                for (int r = 0; r < reps; ++r) {
                    const auto s0 = Clock::now();
                    auto scan = runs.Begin();
                    for (std::size_t at = 0; at < content.size(); at += kPiece)
                        scan.Feed(std::string_view(content).substr(at, kPiece));
                    if (scan.Finish() != expected) std::printf("(wrong answer)\n");
                    t.push_back(SecondsSince(s0));
                }
                const double z = kRunBuffer / Median(t) / 1e9;
                std::printf("  %-52s %10.3f %10.2f\n", rc.label, runBuild, z);
                Row(Text("portable matcher, %zu signatures, %s", count, rc.label), Text("%.2f GB/s", z), "-");
            }
        }
        Row(Text("portable matcher memory, %zu signatures", count),
            Text("%.1f MiB peak added (index %.1f MiB)", added, index),
            t10 ? "<= 64 MiB" : t100 ? "<= 400 MiB" : "-");
    }
    return 0;
}
