#include "detection/matcher_choice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "detection/testing.h"

namespace Halvo::Detection {
namespace {

// -1: measure; 0: portable; 1: compiled.
std::atomic<int> forcedChoice{-1};

#if HALVO_HAVE_HYPERSCAN
// The compiled matcher has to be this much faster to be taken: it costs
// its compile once and far more memory than the portable matcher.
constexpr double kCompiledMargin = 0.9;
constexpr int kRounds = 2;
constexpr std::size_t kPiece = 256 * 1024;  // what a file scan feeds at once

// The probe contents, made for each choice (2 MiB, not kept): what files
// hold much of (random-looking compressed or encrypted bytes, text, padding
// of NULs, one repeated byte).
std::vector<std::string> Probes() {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state] {  // xorshift64*: quick, and random enough here
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Du;
    };
    const auto random = [&next](std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t r = next();
            for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(r >> (8 * k));
        }
        return s;
    };
    std::vector<std::string> out;
    out.push_back(random(std::size_t{1} << 20));
    std::string text(std::size_t{256} << 10, ' ');
    static constexpr char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz   \n.,ETAOIN0123";
    for (char& c : text) c = kLetters[next() % (sizeof kLetters - 1)];
    out.push_back(std::move(text));
    std::string runs = random(std::size_t{512} << 10);
    for (std::size_t at = 0; at < runs.size();) {
        const std::size_t n = std::min<std::size_t>(8 + next() % 4089, runs.size() - at);
        runs.replace(at, n, n, '\0');
        at += n + next() % 8192;
    }
    out.push_back(std::move(runs));
    out.push_back(std::string(std::size_t{128} << 10, 'A'));
    return out;
}

// Seconds `matcher` takes over `probes`, fed as a file scan feeds them.
double TimeProbes(const AnyMatcher& matcher, const std::vector<std::string>& probes) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& probe : probes) {
        auto scan = matcher.Begin();
        for (std::size_t at = 0; at < probe.size() && !scan.Decided(); at += kPiece)
            scan.Feed(std::string_view(probe).substr(at, kPiece));
        (void)scan.Finish();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
#endif

}  // namespace

void TestHooks::SetMatcherChoice(std::optional<bool> compiled) {
    forcedChoice = compiled ? (*compiled ? 1 : 0) : -1;
}

std::unique_ptr<AnyMatcher> CompiledIfFaster(const std::vector<std::string_view>& patterns,
                                             const AnyMatcher& portable, MatcherTimes* times) {
#if HALVO_HAVE_HYPERSCAN
    const int forced = forcedChoice;
    if (forced == 0) return nullptr;
    std::unique_ptr<AnyMatcher> compiled;
    try {
        compiled = std::make_unique<AnyMatcher>(std::make_unique<const LiteralMatcher>(
            patterns, LiteralMatcher::Sharding{std::max<std::size_t>(patterns.size(), 1), 1}));
        if (forced == 1) return compiled;
        // Alternating rounds, so that a change in the machine's load falls
        // on both alike; the best round of each counts.
        const std::vector<std::string> probes = Probes();
        double p = 1e30, c = 1e30;
        for (int round = 0; round < kRounds; ++round) {
            p = std::min(p, TimeProbes(portable, probes));
            c = std::min(c, TimeProbes(*compiled, probes));
        }
        if (times != nullptr) *times = {p, c};
        if (c < p * kCompiledMargin) return compiled;
    } catch (const std::exception&) {
        // No memory, or a matcher failed on a probe: the portable one stays.
    }
    return nullptr;
#else
    (void)patterns, (void)portable, (void)times;
    return nullptr;
#endif
}

}  // namespace Halvo::Detection
