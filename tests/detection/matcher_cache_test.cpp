// The compiled-matcher cache: the cached bytes themselves, and how a
// database load uses, distrusts and rewrites the cache file beside virus.db.
#include "detection/matcher_cache.h"

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "detection/matcher_choice.h"
#include "detection/testing.h"
#include "detection/virus_database.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

#if HALVO_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

namespace Halvo::Detection {
namespace {

namespace fs = std::filesystem;

// The literal holds eight bytes and the index runs from 0 to 7, so its closing terminator is never
// picked. NUL stands in it twice and so comes up for about one byte in four. The small alphabet
// makes chance matches and overlaps common.
std::string Bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = "\0\0abMZ\x90\xff"[rng() % 8];
    return s;
}

// Needs a non-empty pattern list, since the list's size is a divisor. Starts from 0 to 299 random
// bytes and inserts 0 to 2 patterns whole; a second insertion may land inside the first and split
// it, so callers take the expected answer from the linear walk and not from what was planted.
std::string Content(std::mt19937& rng, const std::vector<std::string>& patterns) {
    std::string c = Bytes(rng, rng() % 300);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
        c.insert(c.empty() ? 0 : rng() % c.size(), patterns[rng() % patterns.size()]);
    return c;
}

// The views point into the strings of v, so v must outlive them and must not be changed while they
// are in use.
std::vector<std::string_view> Views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed when the statement ends, and a caller can
// read or rename the file straight afterwards.
void WriteAll(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#if HALVO_HAVE_HYPERSCAN

// Patterns that overlap, repeat, start with NULs or are empty.
std::vector<std::string> RandomPatterns(std::mt19937& rng, std::size_t n) {
    std::vector<std::string> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (rng() % 8) {
            case 0: out[i] = ""; break;
            case 1: out[i] = std::string(1 + rng() % 3, '\0') + Bytes(rng, rng() % 5); break;
            // Copies an earlier entry, so that a list holds duplicates and the lower index has to
            // win. The first entry has nothing before it and takes "x", which also avoids a
            // division by zero.
            case 2: out[i] = i ? out[rng() % i] : "x"; break;
            default: out[i] = Bytes(rng, 2 + rng() % 12); break;
        }
    }
    return out;
}

// The cache's own digest closes it; an edit made to test a check behind it
// is sealed again so that the check itself is what must refuse it.
std::string Resealed(std::string bytes) {
    // Cuts off the 32 bytes of the old SHA-256 digest before hashing what is left, so the input
    // must be at least that long.
    bytes.resize(bytes.size() - 32);
    const auto d = Platform::Sha256Of(bytes);
    bytes.append(reinterpret_cast<const char*>(d.data()), d.size());
    return bytes;
}

// Offset of Hyperscan's version text in the cache (after magic, format and
// the text's length).
constexpr std::size_t kVersionAt = 16;

TEST(MatcherCacheBytes, ACachedMatcherAnswersAsAFreshCompileAndTheLinearWalk) {
    int hits = 0;
    for (std::uint32_t seed = 0; seed < 80; ++seed) {
        std::mt19937 rng(seed);
        const auto patterns = RandomPatterns(rng, 1 + rng() % 40);
        const auto views = Views(patterns);
        const std::string key = MatcherCacheKey(views);
        // Some lists compiled as several databases, some with patterns the
        // compiler refuses (searched linearly, also after a cached load).
        const LiteralMatcher::Sharding sharding =
            seed % 2 ? LiteralMatcher::Sharding{5, 4} : LiteralMatcher::Sharding{};
        if (seed % 3 == 0)
            TestHooks::SetCompileFault<LiteralMatcher>([](std::string_view p) { return p.front() == '\0'; });
        const LiteralMatcher fresh(views, sharding);
        TestHooks::SetCompileFault<LiteralMatcher>({});
        const auto cached = LiteralMatcher::Deserialize(views, fresh.Serialize(key), key);
        ASSERT_NE(cached, nullptr) << seed;
        EXPECT_EQ(cached->LinearPatternCount(), fresh.LinearPatternCount()) << seed;
        EXPECT_EQ(cached->DatabaseCount(), fresh.DatabaseCount()) << seed;
        for (int n = 0; n < 20; ++n) {
            const std::string content = Content(rng, patterns);
            const auto expected = FindFirstLinear(views, content);
            hits += expected.has_value();
            EXPECT_EQ(fresh.FindFirst(content), expected) << seed;
            EXPECT_EQ(cached->FindFirst(content), expected) << seed;
            auto scan = cached->Begin();
            for (std::size_t at = 0; at < content.size(); at += 7) scan.Feed(std::string_view(content).substr(at, 7));
            EXPECT_EQ(scan.Finish(), expected) << seed << " in pieces";
        }
    }
    EXPECT_GT(hits, 500);
}

TEST(MatcherCacheBytes, DamagedForeignOrStaleBytesAreNeverUsed) {
    std::mt19937 rng(5);
    auto patterns = RandomPatterns(rng, 30);
    patterns.push_back("a-pattern-to-find");
    const auto views = Views(patterns);
    const std::string key = MatcherCacheKey(views);
    const LiteralMatcher fresh(views, {10, 3});
    const std::string good = fresh.Serialize(key);
    // The untouched bytes must load, or the refusals expected below would prove nothing.
    ASSERT_NE(LiteralMatcher::Deserialize(views, good, key), nullptr);
    const std::size_t versionLength = std::string_view(hs_version()).size();

    std::vector<std::pair<std::string, std::string>> cases;  // what, bytes
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{8}, good.size() / 2, good.size() - 1,
                          good.size() - 32})
        cases.emplace_back("cut to " + std::to_string(n), good.substr(0, n));
    // The step keeps the number of flips at 300 or fewer whatever the size. For 90,000 bytes it is
    // 301, which gives 300 flips, the last of them at offset 89,999. These copies are not
    // resealed.
    for (std::size_t at = 0; at < good.size(); at += 1 + good.size() / 300) {
        std::string flipped = good;
        flipped[at] ^= static_cast<char>(1 << (at % 8));
        cases.emplace_back("bit flipped at " + std::to_string(at), flipped);
    }
    std::string version = good;
    // Swaps one character for another, so the text keeps its length and the fields behind it stay
    // where they were.
    version[kVersionAt] = version[kVersionAt] == '9' ? '8' : '9';
    cases.emplace_back("another Hyperscan version", Resealed(version));
    std::string cpu = good;
    cpu[kVersionAt + versionLength + 4] ^= 1;  // CPU features, after the tuning
    cases.emplace_back("another CPU", Resealed(cpu));
    std::string format = good;
    format[8] ^= 2;
    cases.emplace_back("another layout", Resealed(format));
    // The extra byte moves the end of the data, so the last 32 bytes are no longer the digest.
    cases.emplace_back("bytes appended", good + "x");

    for (const auto& [what, bytes] : cases)
        EXPECT_EQ(LiteralMatcher::Deserialize(views, bytes, key), nullptr) << what;
    // Good bytes, but not for this list.
    auto other = patterns;
    // Each changed list is passed with its own correct key, as a load would do. The bytes are
    // intact, so the mismatch with the list is the one reason to refuse them. One list has the
    // same count as the original, the other is longer.
    other.back() = "another-pattern";
    EXPECT_EQ(LiteralMatcher::Deserialize(Views(other), good, MatcherCacheKey(Views(other))), nullptr);
    other = patterns;
    other.push_back("one more");
    EXPECT_EQ(LiteralMatcher::Deserialize(Views(other), good, MatcherCacheKey(Views(other))), nullptr);
    EXPECT_NE(MatcherCacheKey(Views(other)), key);
}

#endif  // HALVO_HAVE_HYPERSCAN

// A database in C:\db with its cache beside it.
class MatcherCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!MatcherCacheSupported()) GTEST_SKIP() << "this build's matcher keeps no cache";
        // The compiled matcher is taken whatever it measures, so that what
        // the cache holds does not depend on the machine.
        TestHooks::SetMatcherChoice(true);
        std::mt19937 rng(11);
        for (int i = 0; i < 60; ++i)
            signatures_.emplace_back("Sig." + std::to_string(i), rng() % 10 == 0 ? std::string() : Bytes(rng, 3 + rng() % 10));
        Install(signatures_);
    }

    void TearDown() override { TestHooks::SetMatcherChoice(std::nullopt); }

    // Writes only virus.db and leaves a cache file already there alone, which is how a test makes
    // the cache stale. Nothing is loaded yet.
    void Install(const Testing::Signatures& signatures) {
        signatures_ = signatures;
        root_.WriteFile(u"C:\\db\\virus.db", Testing::MakeDatabase(signatures));
    }
    fs::path Cache() const { return root_.Native(u"C:\\db\\virus.db.matcher"); }
    // The linear count to expect when the list is compiled with every pattern refused; empty
    // patterns are not part of it.
    std::size_t NonEmpty() const {
        std::size_t n = 0;
        for (const auto& s : signatures_) n += !s.second.empty();
        return n;
    }

    // Loads while the compiler refuses every pattern, and waits for the
    // background compile: a matcher from the cache then searches none of
    // them linearly, a compiled one all.
    std::size_t LinearAfterLoadWithCompilerRefusing(VirusDatabase& db) {
        TestHooks::SetCompileFault<PatternMatcher>([](std::string_view) { return true; });
        const bool loaded = db.Load(u"C:\\db\\virus.db");
        db.WaitForMatcher();
        TestHooks::SetCompileFault<PatternMatcher>({});
        EXPECT_TRUE(loaded);
        return db.LinearPatternCount();
    }

    // The database's answers on contents made of the signatures equal the
    // linear walk's.
    int WrongAnswers(const VirusDatabase& db, std::uint32_t seed) const {
        std::vector<std::string> patterns;
        // Empty patterns are kept, so that an index from the linear walk is also the index into
        // signatures_.
        for (const auto& s : signatures_) patterns.push_back(s.second);
        std::mt19937 rng(seed);
        int wrong = 0;
        for (int n = 0; n < 30; ++n) {
            const std::string content = Content(rng, patterns);
            const auto expected = FindFirstLinear(Views(patterns), content);
            std::string name;
            const bool found = db.FindPattern(content, name);
            // The name is compared only when both sides found something; if just one did, the
            // first test already counts the content as wrong and expected is not dereferenced.
            // Each content adds at most 1, so the result lies between 0 and 30.
            wrong += found != expected.has_value() || (found && name != signatures_[*expected].first);
        }
        return wrong;
    }

    Testing::MachineRoot root_;
    Testing::Signatures signatures_;
};

TEST_F(MatcherCacheTest, ALoadWritesTheCacheAndTheNextLoadOfTheSameListUsesIt) {
    {
        VirusDatabase db;
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        EXPECT_EQ(WrongAnswers(db, 1), 0);
        EXPECT_TRUE(db.WaitForMatcher());
    }
    ASSERT_TRUE(fs::is_regular_file(Cache()));
    VirusDatabase db;
    EXPECT_EQ(LinearAfterLoadWithCompilerRefusing(db), 0u);  // from the cache
    EXPECT_EQ(WrongAnswers(db, 2), 0);

    // Another signature list: the cache is stale, so the load compiles.
    auto changed = signatures_;
    changed[3].second = "changed-pattern";
    Install(changed);
    EXPECT_EQ(LinearAfterLoadWithCompilerRefusing(db), NonEmpty());
    EXPECT_EQ(WrongAnswers(db, 3), 0);
}

TEST_F(MatcherCacheTest, ADamagedForeignOrUnusableCacheIsCompiledAroundAndReplaced) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        bool rewritten;  // the load puts a good cache in its place
    };
    const Case cases[] = {
        {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, true},
        {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }, true},
        {"bit flipped", [](const fs::path& p) {
             std::string b = ReadAll(p);
             b[b.size() / 2] ^= 0x10;
             WriteAll(p, b);
         }, true},
#if HALVO_HAVE_HYPERSCAN
        {"written by another Hyperscan", [](const fs::path& p) {
             std::string b = ReadAll(p);
             b[kVersionAt] = b[kVersionAt] == '9' ? '8' : '9';
             WriteAll(p, Resealed(b));
         }, true},
#endif
        {"a folder (cannot be read or replaced)", [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         }, false},
    };
    for (const Case& c : cases) {
        fs::remove_all(Cache());
        {
            VirusDatabase warm;
            ASSERT_TRUE(warm.Load(u"C:\\db\\virus.db"));
            ASSERT_TRUE(warm.WaitForMatcher());
        }
        c.spoil(Cache());
        VirusDatabase db;
        EXPECT_EQ(LinearAfterLoadWithCompilerRefusing(db), NonEmpty()) << c.what;  // compiled
        EXPECT_EQ(WrongAnswers(db, 4), 0) << c.what;
        if (c.rewritten) {
            VirusDatabase again;
            EXPECT_TRUE(again.Load(u"C:\\db\\virus.db"));
            EXPECT_EQ(WrongAnswers(again, 5), 0) << c.what;
            EXPECT_GT(fs::file_size(Cache()), 32u) << c.what;
        }
    }
}

TEST_F(MatcherCacheTest, ACacheNameThatIsALinkIsNeitherReadNorWrittenThrough) {
    const fs::path elsewhere = root_.Native(u"C:\\elsewhere.matcher");
    {
            VirusDatabase warm;
            ASSERT_TRUE(warm.Load(u"C:\\db\\virus.db"));
            ASSERT_TRUE(warm.WaitForMatcher());
        }
    fs::rename(Cache(), elsewhere);
    const std::string target = ReadAll(elsewhere);
    fs::create_symlink(elsewhere, Cache());
    VirusDatabase db;
    EXPECT_EQ(LinearAfterLoadWithCompilerRefusing(db), NonEmpty());
    EXPECT_EQ(WrongAnswers(db, 6), 0);
    EXPECT_EQ(ReadAll(elsewhere), target);
}

TEST_F(MatcherCacheTest, CacheReplacedWhileScansRun) {
    VirusDatabase db;
    ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
    const std::string good = ReadAll(Cache());
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (std::uint32_t seed = 100 * static_cast<std::uint32_t>(t); !stop; ++seed) {
                wrong += WrongAnswers(db, seed);
                ++scans;
            }
        });
    for (int round = 0; round < 30; ++round) {
        std::string bytes = good;
        if (round % 3 == 1) bytes.resize(bytes.size() / 3);
        if (round % 3 == 2) bytes[bytes.size() / 3] ^= 0x40;
        const fs::path temp = Cache().string() + ".new";
        WriteAll(temp, bytes);
        fs::rename(temp, Cache());
        EXPECT_TRUE(db.Load(u"C:\\db\\virus.db"));
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(scans, 0);
}

// Eight threads scan, whole and in pieces, while the database starts cold
// (the portable matcher serves), the compiled matcher takes over, and the
// database is loaded cold again: every answer is the linear walk's, from
// both matchers and across each swap. The compile is held until the scans
// have run on the portable matcher.
TEST_F(MatcherCacheTest, AnswersAreExactWhileTheCompiledMatcherTakesOver) {
    std::mt19937 rng(21);
    Testing::Signatures many = signatures_;
    for (int i = 0; i < 400; ++i) many.emplace_back("Bulk." + std::to_string(i), Bytes(rng, 4 + rng() % 20));
    Install(many);
    std::vector<std::string> patterns;
    for (const auto& s : signatures_) patterns.push_back(s.second);

    VirusDatabase db;
    ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
    db.WaitForMatcher();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, onPortable{0}, onCompiled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 local(static_cast<std::uint32_t>(t));
            while (!stop) {
                const bool compiled = db.CompiledMatcherServes();
                const std::string content = Content(local, patterns);
                const auto expected = FindFirstLinear(Views(patterns), content);
                auto scan = db.BeginScan();
                for (std::size_t at = 0; at < content.size();) {
                    const std::size_t n = 1 + local() % 64;
                    scan.Feed(std::string_view(content).substr(at, n));
                    at += n;
                }
                std::string pieces, whole;
                const bool foundPieces = scan.Finish(pieces);
                const bool foundWhole = db.FindPattern(content, whole);
                const std::string want = expected ? signatures_[*expected].first : "";
                wrong += foundPieces != expected.has_value() || foundWhole != expected.has_value() ||
                         (expected && (pieces != want || whole != want));
                ++(compiled ? onCompiled : onPortable);
            }
        });
    const auto waitForScans = [&](std::atomic<int>& counter) {
        const int from = counter;
        for (int i = 0; i < 2000 && counter < from + 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // The compile runs in another process: it is held until a file exists.
    const fs::path release = root_.Native(u"C:\\release");
    for (int round = 0; round < 3; ++round) {
        fs::remove(Cache());
        fs::remove(release);
        TestHooks::SetCompileFault<PatternMatcher>([release](std::string_view) {
            while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        });
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        EXPECT_FALSE(db.CompiledMatcherServes()) << round;  // the load did not wait for the compile
        waitForScans(onPortable);
        WriteAll(release, "");
        EXPECT_TRUE(db.WaitForMatcher());
        TestHooks::SetCompileFault<PatternMatcher>({});
        EXPECT_TRUE(db.CompiledMatcherServes()) << round;
        EXPECT_TRUE(fs::is_regular_file(Cache())) << round;
        waitForScans(onCompiled);
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(onPortable, 600);
    EXPECT_GE(onCompiled, 600);
}

// Where the portable matcher measures faster, the cache says so: the next
// load builds it without compiling, and a choice altered, or made for
// another list, is not taken.
TEST_F(MatcherCacheTest, APortableChoiceIsCachedAndTaken) {
    TestHooks::SetMatcherChoice(false);
    {
        VirusDatabase db;
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        EXPECT_TRUE(db.WaitForMatcher());
        EXPECT_FALSE(db.CompiledMatcherServes());
    }
    const std::string choice = ReadAll(Cache());
    ASSERT_FALSE(choice.empty());
    TestHooks::SetMatcherChoice(true);
    {
        VirusDatabase db;
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        db.WaitForMatcher();
        EXPECT_FALSE(db.CompiledMatcherServes());  // the cache's choice, no compile
        EXPECT_EQ(WrongAnswers(db, 9), 0);
    }
    std::string altered = choice;
    altered[altered.size() / 2] ^= 0x01;
    auto other = signatures_;
    other[0].second += "x";
    for (const bool otherList : {false, true}) {
        if (otherList) Install(other);
        WriteAll(Cache(), otherList ? choice : altered);
        VirusDatabase db;
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        EXPECT_TRUE(db.WaitForMatcher());
        EXPECT_TRUE(db.CompiledMatcherServes()) << otherList;  // measured (forced) again
        EXPECT_EQ(WrongAnswers(db, 10), 0);
    }
}

// A one-shot process ends when its scan is done: a database going away ends
// the compile that still runs (held here until a file exists) without
// waiting for it, and leaves no cache and no part of one.
TEST_F(MatcherCacheTest, ADatabaseGoingEndsItsCompileAtOnceAndLeavesNothingBehind) {
    if (!Platform::ChildProcess::Supported()) GTEST_SKIP() << "this build compiles on a thread of its own";
    const fs::path release = root_.Native(u"C:\\release");
    TestHooks::SetCompileFault<PatternMatcher>([release](std::string_view) {
        while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    });
    auto db = std::make_unique<VirusDatabase>();
    ASSERT_TRUE(db->Load(u"C:\\db\\virus.db"));
    EXPECT_EQ(WrongAnswers(*db, 11), 0);
    auto gone = std::async(std::launch::async, [&db] { db.reset(); });
    const bool promptly = gone.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    WriteAll(release, "");  // frees a compile that was waited for
    gone.wait();
    TestHooks::SetCompileFault<PatternMatcher>({});
    EXPECT_TRUE(promptly) << "the database waited for its compile";
    fs::remove(release);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(Cache().parent_path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"virus.db"});
}

#if HALVO_HAVE_HYPERSCAN
// A compile whose process is killed (here it kills itself) changes nothing
// for the scans: the portable matcher goes on serving, no cache is written,
// and the handler hears why.
TEST_F(MatcherCacheTest, ACompileKilledLeavesThePortableMatcherServingAndSaysSo) {
    if (!Platform::ChildProcess::Supported()) GTEST_SKIP() << "this build compiles on a thread of its own";
    std::mutex mutex;
    std::vector<std::string> warnings;
    TestHooks::SetCompileFault<PatternMatcher>([](std::string_view) -> bool {
        std::raise(SIGKILL);
        return false;
    });
    VirusDatabase db;
    db.SetWarningHandler([&](const std::string& line) {
        std::lock_guard<std::mutex> guard(mutex);
        warnings.push_back(line);
    });
    ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
    EXPECT_FALSE(db.WaitForMatcher());
    TestHooks::SetCompileFault<PatternMatcher>({});
    EXPECT_FALSE(db.CompiledMatcherServes());
    EXPECT_EQ(WrongAnswers(db, 12), 0);
    EXPECT_FALSE(fs::exists(Cache()));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("virus.db"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("SIGKILL"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("the portable matcher stays in use"), std::string::npos) << warnings[0];

    // The next load of the same list compiles again, and takes it.
    ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
    EXPECT_TRUE(db.WaitForMatcher());
    EXPECT_TRUE(db.CompiledMatcherServes());
    EXPECT_EQ(warnings.size(), 1u);
}
#endif

#if HALVO_HAVE_HYPERSCAN
TEST_F(MatcherCacheTest, ALargeListIsCachedAsOneDatabase) {
    std::mt19937 rng(3);
    Testing::Signatures many;
    for (int i = 0; i < 9000; ++i) {
        std::string p(12, '\0');
        for (char& c : p) c = static_cast<char>(rng());
        many.emplace_back("Many." + std::to_string(i), p);
    }
    many.emplace_back("Short", "MZ");
    Install(many);
    {
        VirusDatabase db;
        ASSERT_TRUE(db.Load(u"C:\\db\\virus.db"));
        EXPECT_EQ(WrongAnswers(db, 7), 0);  // while the portable matcher serves
        EXPECT_TRUE(db.WaitForMatcher());
    }
    const std::vector<std::string_view> patterns = [&] {
        std::vector<std::string_view> v;
        for (const auto& s : signatures_) v.push_back(s.second);
        return v;
    }();
    const auto cached = LiteralMatcher::Deserialize(patterns, ReadAll(Cache()), MatcherCacheKey(patterns));
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->DatabaseCount(), 1u);
    VirusDatabase db;
    EXPECT_EQ(LinearAfterLoadWithCompilerRefusing(db), 0u);
    EXPECT_EQ(WrongAnswers(db, 8), 0);
    std::string name;
    EXPECT_TRUE(db.FindPattern("xx" + many[8999].second + "yy" + many[4].second, name));
    EXPECT_EQ(name, "Many.4");
}
#endif

}  // namespace
}  // namespace Halvo::Detection
