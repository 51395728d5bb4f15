// Matcher throughput over a 100 MiB random buffer with 1,000 and 10,000
// random literal signatures (12 to 40 bytes), against the linear walk (timed
// on a slice and scaled), single thread.
//
//   matcher_bench [repetitions, default 5] [signature counts, default 1000 10000]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/detection_bench.h"
#include "detection/pattern_matcher.h"
#include "detection/virus_database.h"

using namespace HalvoBench;

int main(int argc, char** argv) {
    // A repetition count that is zero, negative or not a number is raised to 1, so the medians
    // always have a sample.
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    if (counts.empty()) counts = {1000, 10000};
    constexpr std::size_t kBuffer = std::size_t{100} << 20;
    // The fixed seed gives the same buffer on every run, and all counts share it, so figures
    // differ by the signatures and not by the content.
    std::mt19937_64 rng(42);
    const std::string buffer = RandomBytes(rng, kBuffer);

    std::printf("%-34s %10s %12s %12s %10s\n", "matcher (100 MiB random buffer)", "signatures", "GB/s", "linear GB/s", "ratio");
    for (std::size_t count : counts) {
        ResetPeakResident();
        Halvo::Detection::VirusDatabase db;
        db.Replace(AsFile(RandomSignatures(count, count)));
        // The matcher the measurement in the background chose.
        db.WaitForMatcher();
        // Asked only after the wait, since before it the choice may still be open and the label
        // could name the wrong matcher.
        std::printf("  (%s matcher chosen)\n", db.CompiledMatcherServes() ? "Hyperscan" : "portable");
        std::string name;

        std::vector<double> whole, pieces;
        for (int r = 0; r < reps; ++r) {
            auto start = Clock::now();
            // No match is expected, as a hit could end the search early and inflate the speed. For
            // 10,000 signatures of at least 12 random bytes, about 10^8 positions give odds near
            // 10^-17.
            const bool hit = db.FindPattern(buffer, name);
            whole.push_back(SecondsSince(start));
            // As a file scan feeds it: 256 KiB pieces.
            start = Clock::now();
            auto scan = db.BeginScan();
            // 100 MiB makes 400 pieces. Signatures may straddle two of them, so `scan` has to be
            // one object for the whole buffer.
            for (std::size_t at = 0; at < buffer.size(); at += 256 << 10)
                scan.Feed(std::string_view(buffer).substr(at, 256 << 10));
            const bool hitPieces = scan.Finish(name);
            pieces.push_back(SecondsSince(start));
            if (hit || hitPieces) std::printf("(unexpected match: %s)\n", name.c_str());
        }

        // The linear walk on a slice, scaled to the whole buffer.
        std::vector<Halvo::Common::SignatureRecord> records = RandomSignatures(count, count);
        std::vector<std::string_view> patterns;
        for (const auto& rec : records) patterns.push_back(rec.pattern);
        // The linear walk slows as signatures are added, so the slice shrinks to keep the run
        // short: 4 MiB for 1,000, 1 MiB for 10,000 and 256 KiB for 100,000.
        const std::size_t slice = count >= 100000 ? (std::size_t{256} << 10)
                                  : count >= 10000 ? (std::size_t{1} << 20)
                                                   : (std::size_t{4} << 20);
        std::vector<double> linear;
        for (int r = 0; r < std::max(1, reps / 2); ++r) {
            const auto start = Clock::now();
            const auto hit = Halvo::Detection::FindFirstLinear(patterns, std::string_view(buffer).substr(0, slice));
            // Takes the time as proportional to the bytes walked: 0.5 s on a 1 MiB slice counts as
            // 50 s for the 100 MiB buffer.
            linear.push_back(SecondsSince(start) * static_cast<double>(kBuffer) / static_cast<double>(slice));
            if (hit) std::printf("(unexpected linear match)\n");
        }
        // Decimal gigabytes: 104,857,600 bytes in 0.025 s is 4.19 GB/s.
        const double gbps = kBuffer / Median(whole) / 1e9;
        const double gbpsPieces = kBuffer / Median(pieces) / 1e9;
        const double linearGbps = kBuffer / Median(linear) / 1e9;
        std::printf("%-34s %10zu %12.2f %12.4f %9.0fx\n", "  whole buffer", count, gbps, linearGbps, gbps / linearGbps);
        std::printf("%-34s %10zu %12.2f %12.4f %9.0fx\n", "  256 KiB pieces", count, gbpsPieces, linearGbps,
                    gbpsPieces / linearGbps);
        // The 3 GB/s target applies to the whole-buffer figure at 10,000 signatures; the pieces
        // are reported without one.
        const bool targeted = count == 10000;
        Row(Text("matcher chosen (%s), %zu signatures, 100 MiB buffer", db.CompiledMatcherServes() ? "Hyperscan" : "portable", count),
            Text("%.2f GB/s, %.0fx linear", gbps, gbps / linearGbps), targeted ? ">= 3 GB/s" : "-");
        Row(Text("matcher, %zu signatures, 256 KiB pieces", count),
            Text("%.2f GB/s, %.0fx linear", gbpsPieces, gbpsPieces / linearGbps), "-");

#if HALVO_HAVE_HYPERSCAN
        if (count == 10000) {
            // The same signatures compiled as one database (slower to
            // compile, one pass to scan).
            const Halvo::Detection::LiteralMatcher split(patterns, {count, 1});
            std::vector<double> times;
            for (int r = 0; r < reps; ++r) {
                const auto start = Clock::now();
                // Each repetition begins a new scan on the same matcher, so the compile is left
                // out of the time and no state carries over.
                auto scan = split.Begin();
                for (std::size_t at = 0; at < buffer.size(); at += 256 << 10)
                    scan.Feed(std::string_view(buffer).substr(at, 256 << 10));
                if (scan.Finish()) std::printf("(unexpected match)\n");
                times.push_back(SecondsSince(start));
            }
            // Compared with the same `linearGbps` as the rows above, so the ratios for this count
            // can be set side by side.
            const double g = kBuffer / Median(times) / 1e9;
            std::printf("%-34s %10zu %12.2f %12.4f %9.0fx\n", "  as 1 database, 256 KiB pieces", count, g,
                        linearGbps, g / linearGbps);
            // What a load from the cache scans with.
            Row(Text("Hyperscan as 1 database, %zu signatures", count),
                Text("%.2f GB/s, %.0fx linear", g, g / linearGbps), "-");
        }
#endif
    }
    return 0;
}
