// Both matchers side by side, one thread, on the contents that make matchers
// slow: random bytes, a run of one byte, all-`A` files, random bytes with
// runs of NULs against signatures that hold such runs, and signature lists
// where 5 % of the signatures are only 4 to 8 bytes long. Contents are fed in
// 256 KiB pieces as a file scan feeds them; the figure is the median of the
// repetitions, and the two matchers alternate so that a change in the
// machine's load falls on both alike. Also the build time of each.
//
//   matcher_cases_bench [repetitions, default 5] [signature count, default 10000]
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench/detection_bench.h"
#include "detection/pattern_matcher.h"
#include "detection/portable_matcher.h"

using namespace HalvoBench;
using Halvo::Common::SignatureRecord;

namespace {

constexpr std::size_t kPiece = std::size_t{256} << 10;

struct Case {
    const char* label;
    std::vector<SignatureRecord> sigs;
    std::string content;
};

template <typename M>
double Throughput(const M& matcher, const std::string& content, const std::vector<std::string_view>& patterns,
                  double& seconds) {
    const auto start = Clock::now();
    auto scan = matcher.Begin();
    for (std::size_t at = 0; at < content.size() && !scan.Decided(); at += kPiece)
        scan.Feed(std::string_view(content).substr(at, kPiece));
    const auto answer = scan.Finish();
    seconds = SecondsSince(start);
    (void)patterns;
    return answer ? static_cast<double>(*answer) : -1;
}

// 5 % of `sigs` given a run of `run` bytes of `byte` somewhere.
void WithRuns(std::vector<SignatureRecord>& sigs, std::size_t run, char byte) {
    std::mt19937 pick(7);
    for (auto& r : sigs)
        if (pick() % 100 < 5) r.pattern.replace(pick() % (r.pattern.size() - run + 1), run, run, byte);
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
    constexpr std::size_t kBuffer = std::size_t{100} << 20;
    constexpr std::size_t kSmall = std::size_t{32} << 20;
    std::mt19937_64 rng(42);

    std::vector<Case> cases;
    cases.push_back({"random bytes", RandomSignatures(count, count), RandomBytes(rng, kBuffer)});
    {
        auto sigs = RandomSignatures(count, count);
        WithRuns(sigs, 8, '\0');
        cases.push_back({"all NUL, 5 % with a run of 8 NULs", sigs, std::string(kSmall, '\0')});
    }
    cases.push_back({"all 'A'", RandomSignatures(count, count), std::string(kSmall, 'A')});
    {
        auto sigs = RandomSignatures(count, count);
        WithRuns(sigs, 8, '\0');
        std::string content = RandomBytes(rng, kSmall);
        for (std::size_t at = 0; at < content.size();) {
            const std::size_t n = std::min<std::size_t>(8 + rng() % 4089, content.size() - at);
            content.replace(at, n, n, '\0');
            at += n + rng() % 8192;
        }
        cases.push_back({"NUL runs in random bytes, 5 % with 8 NULs", sigs, std::move(content)});
    }
    {
        auto sigs = RandomSignatures(count, count);
        std::mt19937 pick(9);
        for (auto& r : sigs)
            if (pick() % 100 < 5) r.pattern.resize(4 + pick() % 5);
        cases.push_back({"random bytes, 5 % of signatures 4-8 bytes", sigs, RandomBytes(rng, kSmall * 2)});
    }

    std::printf("%-44s %10s %12s %12s %10s %10s\n", "matcher cases (one thread)", "signatures", "portable GB/s",
                "compiled GB/s", "build p s", "build c s");
    double worstPortable = 1e30, worstCompiled = 1e30;
    for (const Case& c : cases) {
        std::vector<std::string_view> patterns;
        for (const auto& r : c.sigs) patterns.push_back(r.pattern);
        auto start = Clock::now();
        const Halvo::Detection::PortableMatcher portable(patterns);
        const double buildPortable = SecondsSince(start);
        const auto expected = portable.FindFirst(c.content);
        std::vector<double> p, h;
        double buildCompiled = 0;
#if HALVO_HAVE_HYPERSCAN
        start = Clock::now();
        const Halvo::Detection::LiteralMatcher compiled(patterns, {patterns.size(), 1});
        buildCompiled = SecondsSince(start);
        if (compiled.FindFirst(c.content) != expected) std::printf("(the matchers disagree on %s)\n", c.label);
#endif
        for (int r = 0; r < reps; ++r) {
            double s = 0;
            Throughput(portable, c.content, patterns, s);
            p.push_back(s);
#if HALVO_HAVE_HYPERSCAN
            Throughput(compiled, c.content, patterns, s);
            h.push_back(s);
#endif
        }
        const double gp = c.content.size() / Median(p) / 1e9;
        const double gh = h.empty() ? 0 : c.content.size() / Median(h) / 1e9;
        worstPortable = std::min(worstPortable, gp);
        if (!h.empty()) worstCompiled = std::min(worstCompiled, gh);
        std::printf("  %-42s %10zu %12.2f %12.2f %10.3f %10.3f%s\n", c.label, count, gp, gh, buildPortable,
                    buildCompiled, expected ? "  (a match)" : "");
        const bool random = &c == &cases.front();
        Row(Text("portable, %zu signatures, %s", count, c.label), Text("%.2f GB/s", gp),
            random && count == 10000 ? ">= 3 GB/s" : count == 10000 ? ">= 1 GB/s" : "-");
        if (!h.empty())
            Row(Text("Hyperscan, %zu signatures, %s", count, c.label), Text("%.2f GB/s", gh),
                random && count == 10000 ? ">= 3 GB/s" : count == 10000 ? ">= 1 GB/s" : "-");
    }
    std::printf("  %-42s %10zu %12.2f %12.2f\n", "worst case", count, worstPortable,
                worstCompiled > 1e29 ? 0.0 : worstCompiled);
    return 0;
}
