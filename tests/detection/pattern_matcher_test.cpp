// Every matcher of the build against the linear walk (and against each
// other) on many random databases.
#include "detection/pattern_matcher.h"
#include "detection/testing.h"

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Halvo::Detection {
namespace {

// Random pattern lists and contents built from a small alphabet (so that
// patterns overlap, repeat and are prefixes of each other), with NUL bytes,
// empty patterns, leading NULs and patterns longer than the content.
class RandomCase {
public:
    explicit RandomCase(std::uint32_t seed) : rng_(seed) {}

    std::string Bytes(size_t length) {
        static constexpr char kAlphabet[] = {'\0', '\0', 'a', 'b', 'M', 'Z', '\x90', '\xff'};
        std::string s(length, '\0');
        for (char& c : s) c = kAlphabet[rng_() % sizeof kAlphabet];
        return s;
    }

    std::vector<std::string> Patterns() {
        std::vector<std::string> out(1 + rng_() % 60);
        for (std::string& p : out) {
            switch (rng_() % 10) {
                case 0: p = ""; break;                                     // never matches
                case 1: p = std::string(1 + rng_() % 3, '\0') + Bytes(rng_() % 4); break;  // leading NULs
                case 2: p = Bytes(200 + rng_() % 300); break;               // longer than most contents
                case 3: if (!out.empty()) p = out[rng_() % out.size()]; break;  // duplicate or prefix below
                default: p = Bytes(1 + rng_() % 6); break;
            }
            if (rng_() % 6 == 0 && !p.empty()) p = p.substr(0, 1 + rng_() % p.size());
        }
        return out;
    }

    std::string Content(const std::vector<std::string>& patterns) {
        std::string c = Bytes(rng_() % 400);
        // Plant a few patterns (whole or cut) so that matches are common.
        for (int k = rng_() % 4; k > 0; --k) {
            const std::string& p = patterns[rng_() % patterns.size()];
            const size_t at = c.empty() ? 0 : rng_() % c.size();
            c.insert(at, rng_() % 3 == 0 ? p.substr(0, p.size() / 2) : p);
        }
        return c;
    }

    // Splits `content` into random pieces.
    std::vector<std::string_view> Pieces(std::string_view content) {
        std::vector<std::string_view> out;
        while (!content.empty()) {
            const size_t n = std::min<size_t>(content.size(), rng_() % 3 == 0 ? 1 : 1 + rng_() % 64);
            out.push_back(content.substr(0, n));
            content.remove_prefix(n);
        }
        return out;
    }

private:
    std::mt19937 rng_;
};

std::vector<std::string_view> Views(const std::vector<std::string>& patterns) {
    return {patterns.begin(), patterns.end()};
}

// The portable matcher held to its plain probe loop, which CPUs without
// the vector instructions run: its answers must be the same.
class PlainPortableMatcher : public PortableMatcher {
public:
    using PortableMatcher::PortableMatcher;
};

// The matcher whose test hooks `M` answers to.
template <typename M>
using HooksOf = std::conditional_t<std::is_same_v<M, PlainPortableMatcher>, PortableMatcher, M>;

template <typename M>
class MatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if constexpr (std::is_same_v<M, PlainPortableMatcher>) TestHooks::SetVectorProbes(false);
    }
    void TearDown() override { TestHooks::SetVectorProbes(true); }
};
#if HALVO_HAVE_HYPERSCAN
using Matchers = ::testing::Types<LiteralMatcher, PortableMatcher, PlainPortableMatcher>;
#else
using Matchers = ::testing::Types<PortableMatcher, PlainPortableMatcher>;
#endif
class MatcherName {
public:
    template <typename M>
    static std::string GetName(int) {
        if constexpr (std::is_same_v<M, PlainPortableMatcher>) return "PortablePlainLoop";
        return std::is_same_v<M, PortableMatcher> ? "Portable" : "Hyperscan";
    }
};
TYPED_TEST_SUITE(MatcherTest, Matchers, MatcherName);

// Checks whole and piecewise matching against the reference; returns the
// number of contents that matched something.
template <typename M>
int CheckSeed(std::uint32_t seed) {
    RandomCase random(seed);
    const std::vector<std::string> patterns = random.Patterns();
    const M matcher(Views(patterns));
    int hits = 0;
    for (int n = 0; n < 20; ++n) {
        const std::string content = random.Content(patterns);
        const auto expected = FindFirstLinear(Views(patterns), content);
        hits += expected.has_value();
        EXPECT_EQ(matcher.FindFirst(content), expected) << "seed " << seed << " content " << n;
        auto scan = matcher.Begin();
        for (std::string_view piece : random.Pieces(content)) scan.Feed(piece);
        EXPECT_EQ(scan.Finish(), expected) << "seed " << seed << " content " << n << " in pieces";
    }
    return hits;
}

TYPED_TEST(MatcherTest, SameAnswerAsTheLinearWalk) {
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 1500; ++seed) hits += CheckSeed<TypeParam>(seed);
    EXPECT_GT(hits, 5000);  // the cases do exercise matches
}

TYPED_TEST(MatcherTest, LongPatternsThatShareHeadsAndTails) {
    // Long patterns (checked in full behind their compiled tails) and their
    // near relatives: cut at either end, extended, one byte changed, with
    // contents that hold them, often split across pieces.
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 2000; ++seed) {
        std::mt19937 rng(seed);
        auto bytes = [&](size_t n) {
            static constexpr char kAlphabet[] = {'\0', 'a', 'b', '\xff'};
            std::string s(n, '\0');
            for (char& c : s) c = kAlphabet[rng() % 4];
            return s;
        };
        std::vector<std::string> patterns(1 + rng() % 20);
        for (size_t i = 0; i < patterns.size(); ++i) {
            const int kind = i == 0 ? 0 : static_cast<int>(rng() % 6);
            const std::string& q = patterns[rng() % std::max<size_t>(i, 1)];
            switch (kind) {
                case 0: patterns[i] = bytes(1 + rng() % (rng() % 2 ? 600 : 40)); break;
                case 1: patterns[i] = q.substr(0, rng() % (q.size() + 1)); break;
                case 2: patterns[i] = q.substr(rng() % (q.size() + 1)); break;
                case 3: patterns[i] = q; if (!q.empty()) patterns[i][rng() % q.size()] ^= 1; break;
                case 4: patterns[i] = q + bytes(rng() % 5); break;
                default: patterns[i] = bytes(rng() % 5) + q; break;
            }
        }
        const TypeParam matcher(Views(patterns));
        for (int n = 0; n < 5; ++n) {
            std::string content = bytes(rng() % 300);
            for (int k = static_cast<int>(rng() % 3); k >= 0; --k)
                content.insert(content.empty() ? 0 : rng() % content.size(), patterns[rng() % patterns.size()]);
            const auto expected = FindFirstLinear(Views(patterns), content);
            hits += expected.has_value();
            EXPECT_EQ(matcher.FindFirst(content), expected) << "seed " << seed;
            auto scan = matcher.Begin();
            for (size_t at = 0; at < content.size();) {
                const size_t len = 1 + rng() % (rng() % 2 ? 3 : 200);
                scan.Feed(std::string_view(content).substr(at, len));
                at += len;
            }
            EXPECT_EQ(scan.Finish(), expected) << "seed " << seed << " in pieces";
        }
    }
    EXPECT_GT(hits, 5000);
}

// Patterns made around runs of one byte (NUL, 0xFF, 'a'): bytes on both
// sides, on one side, none, several runs, runs shorter and longer than the
// q-grams; and contents made of runs of those bytes of every length, so
// that runs in the content are one longer, one shorter or just as long as
// those of the patterns.
TYPED_TEST(MatcherTest, RunsOfOneByteInPatternsAndContent) {
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 1500; ++seed) {
        std::mt19937 rng(seed);
        static constexpr char kRunBytes[] = {'\0', '\xff', 'a'};
        auto run = [&](std::size_t n) { return std::string(n, kRunBytes[rng() % 3]); };
        auto bytes = [&](std::size_t n) {
            std::string s(n, '\0');
            for (char& c : s) c = "\0\xff" "abZ"[rng() % 5];
            return s;
        };
        std::vector<std::string> patterns(1 + rng() % 40);
        for (std::string& p : patterns) {
            switch (rng() % 6) {
                case 0: p = run(1 + rng() % 24); break;  // one byte only
                case 1: p = run(4 + rng() % 12) + bytes(1 + rng() % 8); break;
                case 2: p = bytes(1 + rng() % 8) + run(4 + rng() % 12); break;
                case 3: p = bytes(rng() % 3) + run(4 + rng() % 9) + bytes(rng() % 3) + run(4 + rng() % 9); break;
                default: p = bytes(1 + rng() % 10) + run(3 + rng() % 14) + bytes(1 + rng() % 10); break;
            }
        }
        const TypeParam matcher(Views(patterns));
        for (int n = 0; n < 8; ++n) {
            std::string content;
            while (content.size() < 200 + rng() % 400) {
                if (rng() % 3 == 0) {
                    const std::string& p = patterns[rng() % patterns.size()];
                    // The pattern, or its runs made one byte longer or shorter.
                    std::string q = p;
                    if (rng() % 2 && q.size() > 1) {
                        const std::size_t at = rng() % q.size();
                        if (rng() % 2) q.insert(at, 1, q[at]); else q.erase(at, 1);
                    }
                    content += q;
                } else {
                    content += rng() % 2 ? run(1 + rng() % 40) : bytes(1 + rng() % 6);
                }
            }
            const auto expected = FindFirstLinear(Views(patterns), content);
            hits += expected.has_value();
            EXPECT_EQ(matcher.FindFirst(content), expected) << "seed " << seed;
            auto scan = matcher.Begin();
            for (std::size_t at = 0; at < content.size();) {
                const std::size_t len = 1 + rng() % (rng() % 2 ? 4 : 100);
                scan.Feed(std::string_view(content).substr(at, len));
                at += len;
            }
            EXPECT_EQ(scan.Finish(), expected) << "seed " << seed << " in pieces";
        }
    }
    EXPECT_GT(hits, 6000);
}

// 4- to 7-byte patterns (probed every 3rd position with 2-byte q-grams),
// with runs of 2 and 3 equal bytes, placed at every offset of contents made
// of runs of the same bytes, and beside longer patterns.
TYPED_TEST(MatcherTest, ShortPatternsAtEveryOffset) {
    using namespace std::string_literals;
    const std::vector<std::string> patterns = {
        "0123456789abcdef-long"s, "\0\0ab"s, "a\0\0\0"s, "xyyz"s, "\0\0\0\0"s, "ab\0\0\0c"s,
        "zzz\0"s, "q\0q\0q\0q"s, "\xff\xff\xffm\xff"s, "kkkkk"s, "1212"s};
    const TypeParam matcher(Views(patterns));
    int hits = 0;
    for (std::size_t p = 1; p < patterns.size(); ++p)
        for (const char fill : {'\0', '\xff', 'z', '.'})
            for (std::size_t at = 0; at < 9; ++at) {
                std::string content = std::string(at, fill) + patterns[p] + std::string(5, fill);
                const auto expected = FindFirstLinear(Views(patterns), content);
                hits += expected.has_value();
                EXPECT_EQ(matcher.FindFirst(content), expected) << p << " " << at << " " << int(fill);
                auto scan = matcher.Begin();
                for (char c : content) scan.Feed(std::string_view(&c, 1));
                EXPECT_EQ(scan.Finish(), expected) << p << " " << at << " byte by byte";
            }
    EXPECT_EQ(hits, static_cast<int>((patterns.size() - 1) * 4 * 9));
}

TYPED_TEST(MatcherTest, FixedCases) {
    using namespace std::string_literals;
    struct Case {
        std::vector<std::string> patterns;
        std::string content;
        std::optional<std::uint32_t> first;
    } cases[] = {
        {{"MZ", "Z"}, "xxZMZ", 0},                 // first in list order, not in content order
        {{"", "a"}, "a", 1},                       // empty never matches
        {{"abcdef"}, "abc", std::nullopt},         // longer than the content
        {{"\0\0x"s}, "y\0\0x"s, 0},                // leading NULs
        {{"\0"s}, "abc"s, std::nullopt},
        {{"abc", "ab", "a"}, "zab", 1},            // prefixes
        {{"aa"}, "a", std::nullopt},
        {{"x"}, "", std::nullopt},                 // empty content
        {{}, "anything", std::nullopt},
        // Sets on which Hyperscan 5.4.0's literal API fails at scan time: a
        // literal holding a run and a literal inside that run; a long literal
        // and the same one byte longer, with content that stops short.
        {{"va\xa3" + std::string(34, '\xff'), "\xff"}, "\0\0`\xc0\0va\xa3\xff\xff"s, 1},
        {{std::string(60, 'a') + std::string(60, '\0'), std::string(60, 'a') + std::string(60, '\0') + "\xff"},
         std::string(60, 'a') + std::string(59, '\0'), std::nullopt},
    };
    for (const Case& c : cases) {
        const TypeParam matcher(Views(c.patterns));
        EXPECT_EQ(FindFirstLinear(Views(c.patterns), c.content), c.first);
        EXPECT_EQ(matcher.FindFirst(c.content), c.first);
        auto scan = matcher.Begin();
        for (char ch : c.content) scan.Feed(std::string_view(&ch, 1));
        EXPECT_EQ(scan.Finish(), c.first);
    }
}

TYPED_TEST(MatcherTest, DecidedOnlyWhenNothingCanBeatTheAnswer) {
    const std::vector<std::string> patterns = {"first", "second"};
    const TypeParam matcher(Views(patterns));
    auto scan = matcher.Begin();
    scan.Feed("..second..");
    EXPECT_FALSE(scan.Decided());  // "first" may still come
    scan.Feed("..first..");
    EXPECT_TRUE(scan.Decided());
    EXPECT_EQ(scan.Finish(), 0u);
}

TYPED_TEST(MatcherTest, RefusedPatternsAreStillFound) {
    // As if Hyperscan refused every pattern that starts with a NUL byte, and
    // then every pattern at all: the answers stay those of the reference.
    for (int mode = 0; mode < 2; ++mode) {
        TestHooks::SetCompileFault<HooksOf<TypeParam>>(
            [mode](std::string_view p) { return mode == 1 || p.front() == '\0'; });
        for (std::uint32_t seed = 0; seed < 150; ++seed) {
            RandomCase random(seed);
            const std::vector<std::string> patterns = random.Patterns();
            const TypeParam matcher(Views(patterns));
            bool any = false;
            for (const auto& p : patterns) any |= !p.empty();
            if (mode == 1 && any) {
                EXPECT_GT(matcher.LinearPatternCount(), 0u) << seed;
            }
            for (int n = 0; n < 10; ++n) {
                const std::string content = random.Content(patterns);
                const auto expected = FindFirstLinear(Views(patterns), content);
                EXPECT_EQ(matcher.FindFirst(content), expected) << "mode " << mode << " seed " << seed;
                auto scan = matcher.Begin();
                for (std::string_view piece : random.Pieces(content)) scan.Feed(piece);
                EXPECT_EQ(scan.Finish(), expected) << "mode " << mode << " seed " << seed << " in pieces";
            }
        }
    }
    TestHooks::SetCompileFault<HooksOf<TypeParam>>({});
}

TYPED_TEST(MatcherTest, WatchedPatternsAreNotedAndNeverTheAnswer) {
    // The patterns from a random index on are watched: the answer is the
    // reference's over the others, and without one every watched pattern
    // that occurs is noted (the first of equal ones), also where the
    // compiler refused them all.
    int noted = 0;
    for (int mode = 0; mode < 2; ++mode) {
        if (mode == 1) TestHooks::SetCompileFault<HooksOf<TypeParam>>([](std::string_view) { return true; });
        for (std::uint32_t seed = 0; seed < 400; ++seed) {
            RandomCase random(seed);
            const std::vector<std::string> patterns = random.Patterns();
            const auto from = static_cast<std::uint32_t>(std::mt19937(seed)() % (patterns.size() + 1));
            const std::vector<std::string_view> own(patterns.begin(), patterns.begin() + from);
            const TypeParam matcher(Views(patterns));
            for (int n = 0; n < 10; ++n) {
                const std::string content = random.Content(patterns);
                auto scan = matcher.Begin();
                scan.Watch(from);
                for (std::string_view piece : random.Pieces(content)) scan.Feed(piece);
                const auto answer = scan.Finish();
                const auto expected = FindFirstLinear(own, content);
                ASSERT_EQ(answer, expected) << "mode " << mode << " seed " << seed << " content " << n;
                if (expected) continue;
                std::vector<std::uint32_t> hits;
                for (std::uint32_t i = from; i < patterns.size(); ++i) {
                    const std::string& p = patterns[i];
                    if (p.empty() || content.find(p) == std::string::npos) continue;
                    if (std::find(patterns.begin() + from, patterns.begin() + i, p) != patterns.begin() + i) continue;
                    hits.push_back(i - from);
                }
                EXPECT_EQ(scan.Watched().Hits(), hits) << "mode " << mode << " seed " << seed << " content " << n;
                EXPECT_EQ(scan.Watched().Any(), !hits.empty());
                noted += !hits.empty();
            }
        }
    }
    TestHooks::SetCompileFault<HooksOf<TypeParam>>({});
    EXPECT_GT(noted, 500);  // the cases do exercise watched hits
}

TYPED_TEST(MatcherTest, ThousandsOfShortPatternsBesideLongOnes) {
    // Long literals followed by thousands of watched 4- to 8-byte patterns
    // (as wildcard signatures add), some of a shortest length of 5, 6 or 8
    // only, some drawn from few bytes so that they share q-grams and hold
    // runs: the answer is the reference's over the long ones, and every
    // watched pattern that occurs is noted.
    std::mt19937 rng(2024);
    const auto bytes = [&rng](std::size_t n, int alphabet) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(alphabet == 256 ? rng() : "\0ab\xff"[rng() % alphabet]);
        return s;
    };
    for (const std::size_t shortest : {4, 5, 6, 8}) {
        std::vector<std::string> patterns;
        for (int i = 0; i < 300; ++i) patterns.push_back(bytes(12 + rng() % 29, 256));
        const auto from = static_cast<std::uint32_t>(patterns.size());
        for (int i = 0; i < 3000; ++i)
            patterns.push_back(bytes(shortest + rng() % (9 - shortest), i % 4 == 0 ? 4 : 256));
        const TypeParam matcher(Views(patterns));
        const std::vector<std::string_view> own(patterns.begin(), patterns.begin() + from);
        RandomCase random(static_cast<std::uint32_t>(shortest));
        int noted = 0, answered = 0;
        for (int n = 0; n < 24; ++n) {
            std::string content = bytes(2000 + rng() % 2000, n % 3 == 0 ? 4 : 256);
            for (int k = 0; k < 6; ++k) {
                const std::string& p = patterns[rng() % (n % 2 ? patterns.size() : from)];
                content.insert(rng() % content.size(), rng() % 4 == 0 ? p.substr(1) : p);
            }
            const auto expected = FindFirstLinear(own, content);
            answered += expected.has_value();
            std::vector<std::uint32_t> hits;
            for (std::uint32_t i = from; i < patterns.size(); ++i) {
                if (content.find(patterns[i]) == std::string::npos) continue;
                if (std::find(patterns.begin() + from, patterns.begin() + i, patterns[i]) != patterns.begin() + i)
                    continue;
                hits.push_back(i - from);
            }
            for (const bool whole : {true, false}) {
                auto scan = matcher.Begin();
                scan.Watch(from);
                if (whole) {
                    scan.Feed(content);
                } else {
                    for (std::string_view piece : random.Pieces(content)) scan.Feed(piece);
                }
                ASSERT_EQ(scan.Finish(), expected) << "shortest " << shortest << " content " << n << " whole " << whole;
                if (!expected) {
                    EXPECT_EQ(scan.Watched().Hits(), hits) << "shortest " << shortest << " content " << n;
                }
            }
            EXPECT_EQ(matcher.FindFirst(content), FindFirstLinear(Views(patterns), content)) << n;
            noted += !expected && !hits.empty();
        }
        EXPECT_GT(answered, 4);
        EXPECT_GT(noted, 4);
    }
}

TYPED_TEST(MatcherTest, LargeListsSplitIntoSeveralDatabasesKeepTheOrder) {
    // More patterns than one compiled database takes (90,000), or enough to
    // be compiled as two halves side by side (8,000): matches in a later
    // database must not beat earlier indexes, nor be lost.
    for (const std::uint32_t size : {8000u, 90000u}) {
        std::mt19937 rng(7);
        std::vector<std::string> patterns(size);
        for (std::string& p : patterns) {
            p.resize(12);
            for (char& c : p) c = static_cast<char>(rng());
        }
        const TypeParam matcher(Views(patterns));
        EXPECT_EQ(matcher.LinearPatternCount(), 0u);
        const std::uint32_t last = size - 1;
        for (std::uint32_t late : {last, size * 2 / 3, size / 2, 1u}) {
            const std::string content = "xx" + patterns[late] + "yy" + patterns[last];
            EXPECT_EQ(matcher.FindFirst(content), late) << size;
            auto scan = matcher.Begin();
            scan.Feed(content.substr(0, 5));
            scan.Feed(content.substr(5));
            EXPECT_EQ(scan.Finish(), late) << size;
        }
    }
}

TYPED_TEST(MatcherTest, ConcurrentScansEachGetTheirOwnState) {
    RandomCase random(99);
    std::vector<std::string> patterns = random.Patterns();
    patterns.push_back("needle-in-the-stack");
    const TypeParam matcher(Views(patterns));
    std::vector<std::string> contents;
    for (int n = 0; n < 64; ++n) contents.push_back(random.Content(patterns) + (n % 2 ? "needle-in-the-stack" : ""));
    std::vector<std::optional<std::uint32_t>> expected;
    for (const auto& c : contents) expected.push_back(FindFirstLinear(Views(patterns), c));

    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
                for (size_t i = 0; i < contents.size(); ++i) {
                    auto scan = matcher.Begin();
                    scan.Feed(std::string_view(contents[i]).substr(0, contents[i].size() / 2));
                    scan.Feed(std::string_view(contents[i]).substr(contents[i].size() / 2));
                    wrong[static_cast<size_t>(t)] += scan.Finish() != expected[i];
                }
        });
    for (auto& t : threads) t.join();
    for (int w : wrong) EXPECT_EQ(w, 0);
}

}  // namespace
}  // namespace Halvo::Detection

namespace Halvo::Detection {
namespace {

// The matchers of the build side by side on the same databases, with
// contents as a file scan feeds them (256 KiB pieces) and patterns planted
// across those boundaries: random bytes and runs of NULs, long and very long
// patterns, empty ones, copies and overlapping relatives.
TEST(MatchersAgree, OnTheSameDatabasesAndReadBoundaries) {
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 24; ++seed) {
        std::mt19937 rng(seed);
        auto bytes = [&](std::size_t n, bool small) {
            std::string s(n, '\0');
            for (char& c : s) c = small ? "\0\0ab\xff"[rng() % 5] : static_cast<char>(rng());
            return s;
        };
        std::vector<std::string> patterns(1 + rng() % 3000);
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const bool small = rng() % 2;
            switch (rng() % 12) {
                case 0: patterns[i] = ""; break;
                case 1: patterns[i] = std::string(1 + rng() % 8, '\0') + bytes(rng() % 20, small); break;
                case 2: patterns[i] = bytes(4097 + rng() % 3000, small); break;  // very long
                case 3: patterns[i] = i ? patterns[rng() % i] : ""; break;
                case 4: if (i) { const auto& q = patterns[rng() % i]; patterns[i] = q.substr(rng() % (q.size() + 1)); } break;
                case 5: patterns[i] = bytes(1 + rng() % 3, small); break;
                default: patterns[i] = bytes(4 + rng() % 60, small); break;
            }
        }
        const auto views = Views(patterns);
        const PortableMatcher portable(views);
#if HALVO_HAVE_HYPERSCAN
        const LiteralMatcher hyperscan(views);
#endif
        for (int n = 0; n < 4; ++n) {
            std::string content = bytes(kPiece * (1 + rng() % 3) + rng() % 1000, rng() % 4 == 0);
            for (int k = 0; k < 3; ++k) {
                const std::string& p = patterns[rng() % patterns.size()];
                const std::size_t boundary = kPiece * (1 + rng() % (content.size() / kPiece));
                const std::size_t back = p.empty() ? 0 : rng() % p.size();
                if (boundary >= back && boundary - back + p.size() <= content.size())
                    content.replace(boundary - back, p.size(), p);
            }
            const auto expected = FindFirstLinear(views, content);
            hits += expected.has_value();
            auto pieces = [&](auto& scan) {
                for (std::size_t at = 0; at < content.size(); at += kPiece)
                    scan.Feed(std::string_view(content).substr(at, kPiece));
                return scan.Finish();
            };
            auto p = portable.Begin();
            EXPECT_EQ(pieces(p), expected) << "seed " << seed;
            EXPECT_EQ(portable.FindFirst(content), expected) << "seed " << seed;
#if HALVO_HAVE_HYPERSCAN
            try {
                auto h = hyperscan.Begin();
                EXPECT_EQ(pieces(h), expected) << "seed " << seed;
            } catch (const MatcherFailure&) {
                // Allowed: the database answers with the portable matcher then.
            }
#endif
        }
    }
    EXPECT_GT(hits, 30);
}

// Contents of long runs of NUL and 0xFF (longer than a piece, and ending,
// starting or lying across the 256 KiB boundaries), with patterns that hold
// runs of those bytes planted at the ends of the runs and across the
// boundaries: every matcher of the build gives the linear walk's answer.
TEST(MatchersAgree, OnLongRunsOfOneByteAcrossReadBoundaries) {
    constexpr std::size_t kPiece = std::size_t{256} << 10;
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 10; ++seed) {
        std::mt19937 rng(seed);
        auto byte = [&] { return rng() % 2 ? '\0' : '\xff'; };
        auto bytes = [&](std::size_t n) {
            std::string s(n, '\0');
            for (char& c : s) c = static_cast<char>(rng());
            return s;
        };
        std::vector<std::string> patterns(300 + rng() % 700);
        for (std::string& p : patterns) {
            const char b = byte();
            const std::size_t r = 4 + rng() % 20;
            switch (rng() % 4) {
                case 0: p = std::string(r, b) + bytes(1 + rng() % 12); break;
                case 1: p = bytes(1 + rng() % 12) + std::string(r, b); break;
                case 2: p = std::string(r + rng() % 40, b); break;
                default: p = bytes(1 + rng() % 6) + std::string(r, b) + bytes(1 + rng() % 6); break;
            }
        }
        const auto views = Views(patterns);
        const PortableMatcher portable(views);
#if HALVO_HAVE_HYPERSCAN
        const LiteralMatcher hyperscan(views);
#endif
        for (int n = 0; n < 3; ++n) {
            std::string content;
            const std::size_t size = kPiece * (2 + rng() % 2) + rng() % 1000;
            while (content.size() < size) {
                const std::size_t length = rng() % 3 == 0 ? kPiece / 2 + rng() % kPiece : 1 + rng() % 3000;
                content += rng() % 3 ? std::string(length, byte()) : bytes(length);
            }
            // Patterns across the piece boundaries, and against the ends of
            // runs (where the pattern's run must line up with the content's).
            for (int k = 0; k < 6; ++k) {
                const std::string& p = patterns[rng() % patterns.size()];
                std::size_t at;
                if (k % 2 == 0) {
                    const std::size_t boundary = kPiece * (1 + rng() % (content.size() / kPiece));
                    at = boundary - std::min(boundary, static_cast<std::size_t>(rng() % (p.size() + 1)));
                } else {
                    at = rng() % content.size();
                    while (at + 1 < content.size() && content[at] == content[at + 1]) ++at;
                    at -= std::min(at, static_cast<std::size_t>(rng() % (p.size() + 1)));
                }
                if (at + p.size() <= content.size()) content.replace(at, p.size(), p);
            }
            const auto expected = FindFirstLinear(views, content);
            hits += expected.has_value();
            auto pieces = [&](auto& scan) {
                for (std::size_t at = 0; at < content.size(); at += kPiece)
                    scan.Feed(std::string_view(content).substr(at, kPiece));
                return scan.Finish();
            };
            auto p = portable.Begin();
            EXPECT_EQ(pieces(p), expected) << "seed " << seed;
            EXPECT_EQ(portable.FindFirst(content), expected) << "seed " << seed;
#if HALVO_HAVE_HYPERSCAN
            try {
                auto h = hyperscan.Begin();
                EXPECT_EQ(pieces(h), expected) << "seed " << seed;
            } catch (const MatcherFailure&) {
                // Allowed: the database answers with the portable matcher then.
            }
#endif
        }
    }
    EXPECT_GT(hits, 15);
}

}  // namespace
}  // namespace Halvo::Detection
