#include "detection/portable_matcher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HALVO_FILTER_AVX2 1
#else
#define HALVO_FILTER_AVX2 0
#endif
#include <utility>

#include "detection/testing.h"

namespace Halvo::Detection {
namespace {

// Patterns longer than this are searched one by one: the carry between
// pieces is as long as the longest indexed pattern.
constexpr std::size_t kMaxIndexedLength = 4096;
// Shortest pattern length of each group; the last group takes every longer
// pattern. Every group costs a pass at its own step, set by its shortest
// pattern, so few groups probe least: patterns under 4 bytes have groups of
// their own (their q-grams are shorter), and the rest share one group. With
// no pattern under 12 bytes it probes every 5th position with 8-byte
// q-grams; else its step and q-gram follow its shortest pattern (see
// BuildGroup): 10,000 patterns of 4 to 8 bytes beside 10,000 longer ones
// cost one pass every 2nd position, not passes every 3rd, 5th and 5th.
constexpr std::uint32_t kGroupLengths[] = {1, 2, 3, 4};
constexpr std::uint32_t kMaxStep = 32;
// Groups of patterns at least this long index 6-byte q-grams (else 4): a
// probe then finds fewer candidates, and a run of one byte in a pattern has
// to be 6 long before its q-grams share the probes that such a run in a file
// makes. (8-byte q-grams would probe every 5th position, not every 7th:
// 6.5 GB/s against 5.4 at 10,000 random patterns of 12 to 40 bytes.)
constexpr std::uint32_t kLongGramFrom = 12;
constexpr std::uint32_t kLongGram = 6;
// Filter bits per indexed q-gram (as a power of two): 32, with three bits
// set for each, keeps the share of probes that reach the table near 0.03 %.
constexpr unsigned kFilterBitsPerEntryLog2 = 5;
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15u;
// Seeds tried for a group's filter hash (see BuildGroup).
constexpr std::uint64_t kSeedAttempts = 32;
// Choosing each pattern's window: a q-gram of one repeated byte counts as
// used by this many patterns; use counts are kept in a table of
// 2^kPopularityBits slots.
constexpr std::uint64_t kRepeatedGramCost = 1u << 20;
constexpr unsigned kPopularityBits = 16;

// The test hook, set by one thread while a build runs on another: every
// build takes a copy of it under the mutex.
std::mutex compileFaultMutex;
std::function<bool(std::string_view)> compileFault;

std::function<bool(std::string_view)> CompileFault() {
    std::lock_guard<std::mutex> guard(compileFaultMutex);
    return compileFault;
}

std::atomic<bool> scanFault{false};
std::atomic<bool> vectorProbes{true};

template <std::uint32_t kGram>
inline std::uint64_t GramAt(const unsigned char* p) {
    if constexpr (kGram == 8) {
        std::uint64_t g;
        std::memcpy(&g, p, 8);
        return g;
    } else if constexpr (kGram == 6) {
        std::uint32_t low;
        std::uint16_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 2);
        return low | static_cast<std::uint64_t>(high) << 32;
    } else if constexpr (kGram == 4) {
        std::uint32_t g;
        std::memcpy(&g, p, 4);
        return g;
    } else if constexpr (kGram == 2) {
        std::uint16_t g;
        std::memcpy(&g, p, 2);
        return g;
    } else {
        std::uint64_t g = 0;
        for (std::uint32_t k = 0; k < kGram; ++k) g |= static_cast<std::uint64_t>(p[k]) << (8 * k);
        return g;
    }
}

std::uint64_t GramAt(const unsigned char* p, std::uint32_t length) {
    switch (length) {
        case 1: return GramAt<1>(p);
        case 2: return GramAt<2>(p);
        case 3: return GramAt<3>(p);
        case 4: return GramAt<4>(p);
        case 6: return GramAt<6>(p);
        default: return GramAt<8>(p);
    }
}

// The length of the longest run of one byte in `p`.
std::size_t LongestRun(std::string_view p) {
    std::size_t best = 0;
    for (std::size_t at = 0; at < p.size();) {
        std::size_t end = at + 1;
        while (end < p.size() && p[end] == p[at]) ++end;
        best = std::max(best, end - at);
        at = end;
    }
    return best;
}

// Where the run of `c` that holds d[at - 1] (RunEnd) or d[at] (RunBegin)
// ends or begins, eight bytes at a time: runs of NULs go on for megabytes.
inline std::size_t RunEnd(const unsigned char* d, std::size_t at, std::size_t n, unsigned char c) {
    const std::uint64_t all = 0x0101010101010101u * c;
    for (; at + 8 <= n; at += 8) {
        std::uint64_t w;
        std::memcpy(&w, d + at, 8);
        if (w != all) {
            const std::uint64_t differ = w ^ all;
            if constexpr (std::endian::native == std::endian::little)
                return at + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
            else
                return at + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
        }
    }
    while (at < n && d[at] == c) ++at;
    return at;
}

inline std::size_t RunBegin(const unsigned char* d, std::size_t at, unsigned char c) {
    const std::uint64_t all = 0x0101010101010101u * c;
    for (; at >= 8; at -= 8) {
        std::uint64_t w;
        std::memcpy(&w, d + at - 8, 8);
        if (w != all) {
            const std::uint64_t differ = w ^ all;
            if constexpr (std::endian::native == std::endian::little)
                return at - static_cast<std::size_t>(std::countl_zero(differ)) / 8;
            else
                return at - static_cast<std::size_t>(std::countr_zero(differ)) / 8;
        }
    }
    while (at > 0 && d[at - 1] == c) --at;
    return at;
}

inline std::uint32_t Hash(std::uint64_t gram, unsigned bits) {
    return static_cast<std::uint32_t>((gram * kHashMultiplier) >> (64 - bits));
}

// Where a q-gram of a group stands in its filter: a word of 64 bits, three
// bits of it (fewer, when they coincide) and a bucket of the table. The
// filter of 2-byte q-grams has one bit for each of them and is exact, with
// 32 q-gram values to a bucket. Longer q-grams are hashed: the word and the
// three bits come from the top bits of one 64-bit product (a product's top
// bits are the ones every bit of the q-gram reaches; a hash of two 32-bit
// products let q-grams that differ only in their low bytes share a word),
// and the bucket is the word. Three bits in one word cost one load as one
// bit does, and let through about a hundredth as many probes in vain.
struct FilterSpot {
    std::uint32_t word;
    std::uint32_t bucket;
    unsigned bit1;
    unsigned bit2;
    unsigned bit3;
};

// `shift` is 64 less the word index's bits and the three bits' 18.
template <std::uint32_t kGram>
inline FilterSpot SpotOf(std::uint64_t gram, unsigned shift, std::uint64_t seed) {
    if constexpr (kGram == 2) {
        const auto g = static_cast<std::uint32_t>(gram);
        return {g >> 6, g >> 5, g & 63, g & 63, g & 63};
    } else {
        const std::uint64_t top = ((gram ^ seed) * kHashMultiplier) >> shift;
        const auto word = static_cast<std::uint32_t>(top >> 18);
        return {word, word, static_cast<unsigned>(top) & 63, static_cast<unsigned>(top >> 6) & 63,
                static_cast<unsigned>(top >> 12) & 63};
    }
}

inline FilterSpot SpotOf(std::uint64_t gram, std::uint32_t gramLength, unsigned shift, std::uint64_t seed) {
    return gramLength == 2 ? SpotOf<2>(gram, shift, seed) : SpotOf<8>(gram, shift, seed);
}

inline bool Passes(const std::uint64_t* filter, const FilterSpot& spot) {
    const std::uint64_t w = filter[spot.word];
    return ((w >> spot.bit1) & (w >> spot.bit2) & (w >> spot.bit3) & 1) != 0;
}

inline void Set(std::vector<std::uint64_t>& filter, const FilterSpot& spot) {
    filter[spot.word] |=
        (std::uint64_t{1} << spot.bit1) | (std::uint64_t{1} << spot.bit2) | (std::uint64_t{1} << spot.bit3);
}

// How much the q-grams of one repeated byte that pass `filter` would cost:
// a file's run of that byte passes every probe into it. NUL fills most
// runs, 0xFF many of the rest.
std::uint32_t RunGramsPassing(const std::vector<std::uint64_t>& filter, std::uint32_t gramLength, unsigned shift,
                              std::uint64_t seed) {
    std::uint32_t cost = 0;
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::uint64_t gram = 0;
        for (std::uint32_t k = 0; k < gramLength; ++k) gram |= std::uint64_t{byte} << (8 * k);
        const FilterSpot spot = SpotOf(gram, gramLength, shift, seed);
        if (Passes(filter.data(), spot)) cost += byte == 0 ? 16 : byte == 0xFF ? 4 : 1;
    }
    return cost;
}

}  // namespace

template <>
void TestHooks::SetCompileFault<PortableMatcher>(std::function<bool(std::string_view)> refuses) {
    std::lock_guard<std::mutex> guard(compileFaultMutex);
    compileFault = std::move(refuses);
}

template <>
void TestHooks::SetScanFault<PortableMatcher>(bool failScans) {
    scanFault = failScans;
}

void TestHooks::SetVectorProbes(bool on) { vectorProbes = on; }

PortableMatcher::PortableMatcher(const std::vector<std::string_view>& patterns) {
    if (patterns.size() >= kNone) throw std::length_error("too many signature patterns");
    constexpr std::size_t kGroups = std::size(kGroupLengths);
    std::vector<std::vector<std::uint32_t>> members(kGroups);
    const auto fault = CompileFault();
    std::size_t total = 0;
    std::size_t shortest = SIZE_MAX;  // of the last group
    {
        // Only the first of equal patterns can ever be the answer: an open
        // table of the indexes of those met, by hash.
        const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, patterns.size() * 2));
        std::vector<std::uint32_t> seen(slots, kNone);
        const std::hash<std::string_view> hash;
        const auto firstOfItsKind = [&](std::uint32_t id) {
            for (std::size_t slot = hash(patterns[id]) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
                if (seen[slot] == kNone) {
                    seen[slot] = id;
                    return true;
                }
                if (patterns[seen[slot]] == patterns[id]) return false;
            }
        };
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const std::string_view p = patterns[i];
            if (p.empty() || !firstOfItsKind(static_cast<std::uint32_t>(i))) continue;
            const auto id = static_cast<std::uint32_t>(i);
            firstId_ = std::min(firstId_, id);
            if (p.size() > kMaxIndexedLength || (fault && fault(p))) {
                linear_.push_back({id, std::string(p)});
                continue;
            }
            std::size_t g = kGroups - 1;
            while (kGroupLengths[g] > p.size()) --g;
            members[g].push_back(id);
            if (g == kGroups - 1) shortest = std::min(shortest, p.size());
            total += p.size();
            longest_ = std::max(longest_, p.size());
        }
    }

    bytes_.reserve(total);
    start_.assign(patterns.size() + 1, 0);
    {
        std::vector<bool> indexed(patterns.size(), false);
        for (const auto& ids : members)
            for (std::uint32_t id : ids) indexed[id] = true;
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            start_[i] = bytes_.size();
            if (indexed[i]) bytes_.append(patterns[i]);
        }
        start_[patterns.size()] = bytes_.size();
    }

    for (std::size_t g = 0; g < kGroups; ++g) {
        if (members[g].empty()) continue;
        Group group;
        const auto minLength = g + 1 < kGroups ? kGroupLengths[g]
                               : shortest >= kLongGramFrom ? kLongGramFrom
                                                           : static_cast<std::uint32_t>(shortest);
        BuildGroup(group, minLength, members[g]);
        if (!group.entries.empty()) groups_.push_back(std::move(group));
    }
    const auto byLength = [](const RunPattern& a, const RunPattern& b) {
        return a.runLength != b.runLength ? a.runLength < b.runLength : a.id < b.id;
    };
    for (RunByte& byte : runBytes_) {
        std::sort(byte.inner.begin(), byte.inner.end(), byLength);
        std::sort(byte.open.begin(), byte.open.end(), byLength);
    }
}

void PortableMatcher::AddRunPattern(std::uint32_t id) {
    const std::string_view p = Pattern(id);
    RunPattern run{id, 0, 0};
    for (std::size_t at = 0; at < p.size();) {
        std::size_t end = at + 1;
        while (end < p.size() && p[end] == p[at]) ++end;
        if (end - at > run.runLength)
            run = {id, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(end - at)};
        at = end;
    }
    const auto byte = static_cast<unsigned char>(p[run.runStart]);
    if (runSlot_[byte] == 0) {
        runBytes_.emplace_back();
        runSlot_[byte] = static_cast<std::uint16_t>(runBytes_.size());
    }
    RunByte& list = runBytes_[runSlot_[byte] - 1];
    list.shortest = std::min(list.shortest, run.runLength);
    const bool inner = run.runStart > 0 && run.runStart + run.runLength < p.size();
    (inner ? list.inner : list.open).push_back(run);
    runStep_ = runStep_ == 0 ? run.runLength : std::min(runStep_, run.runLength);
    runFirstId_ = std::min(runFirstId_, id);
}

void PortableMatcher::BuildGroup(Group& group, std::uint32_t minLength,
                                 const std::vector<std::uint32_t>& ids) {
    // A group whose shortest pattern has 4 or 5 bytes indexes 3-byte
    // q-grams, probing every 2nd or 3rd position (with 4-byte ones a 4-byte
    // pattern would make it probe every position; 2-byte ones, although
    // probed without a hash, fill their filter of 65,536 bits once some
    // thousand patterns are indexed, and nearly every probe then hits).
    if (minLength >= kLongGramFrom)
        group.gramLength = kLongGram;
    else if (minLength >= 4)
        group.gramLength = minLength <= 5 ? 3 : 4;
    else
        group.gramLength = minLength;
    group.step = std::min(minLength - group.gramLength + 1, kMaxStep);

    // Each pattern indexes one window of `step` consecutive q-grams: any
    // window works, since an occurrence of the pattern puts a probe in each
    // of them. The window chosen is the one whose q-grams are least likely
    // to be probed in vain: none made of one repeated byte (runs of NULs,
    // 0xFF or 0x90 fill much of many files, and every probe into such a run
    // would check every pattern indexed by that q-gram), and few that
    // earlier patterns already use. A pattern left with such a q-gram is
    // filed under its runs instead, when it has a run of 3 or more (a run of
    // 2, left in the 2-byte q-grams of a 2- or 3-byte pattern, costs a check
    // per probe in a run of that byte, and filed under runs it would make
    // the run search probe every 2nd byte of every file).
    std::vector<std::uint16_t> popularity(std::size_t{1} << kPopularityBits, 0);
    // Eight of each byte value, to tell a q-gram of one repeated byte.
    std::vector<unsigned char> ones(256 * 8);
    for (std::size_t b = 0; b < ones.size(); ++b) ones[b] = static_cast<unsigned char>(b / 8);
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> windows;
    std::vector<std::uint64_t> cost;
    std::vector<char> oneByte;  // the q-gram at this offset is one repeated byte
    for (const std::uint32_t id : ids) {
        const std::string_view pattern = Pattern(id);
        const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
        const std::size_t grams = pattern.size() - group.gramLength + 1;
        cost.assign(grams, 0);
        oneByte.assign(grams, 0);
        for (std::size_t at = 0; at < grams; ++at) {
            const std::uint64_t g = GramAt(p + at, group.gramLength);
            const bool repeated = g == GramAt(ones.data() + p[at] * 8, group.gramLength);
            cost[at] = (repeated ? kRepeatedGramCost : 0) + popularity[Hash(g, kPopularityBits)];
            oneByte[at] = repeated;
        }
        std::uint32_t window = 0;
        std::uint64_t sum = 0, best = UINT64_MAX;
        for (std::size_t at = 0; at + 1 < group.step; ++at) sum += cost[at];
        for (std::size_t at = group.step - 1; at < grams; ++at) {
            sum += cost[at];
            // Without a branch: which window wins is as good as random.
            const bool better = sum < best;
            best = better ? sum : best;
            window = better ? static_cast<std::uint32_t>(at + 1 - group.step) : window;
            sum -= cost[at + 1 - group.step];
        }
        bool repeatedInWindow = false;
        for (std::uint32_t k = window; k < window + group.step; ++k) repeatedInWindow |= oneByte[k] != 0;
        if (group.gramLength >= 2 && repeatedInWindow && LongestRun(pattern) >= 3) {
            AddRunPattern(id);
            continue;
        }
        for (std::uint32_t k = 0; k < group.step; ++k) {
            std::uint16_t& used = popularity[Hash(GramAt(p + window + k, group.gramLength), kPopularityBits)];
            if (used != UINT16_MAX) ++used;
        }
        kept.push_back(id);
        windows.push_back(window);
    }
    if (kept.empty()) return;
    group.firstId = kept.front();  // ids ascend

    const std::size_t count = kept.size() * group.step;
    const unsigned entryBits = static_cast<unsigned>(std::bit_width(count));
    const unsigned filterBits =
        group.gramLength == 2 ? 16u : std::clamp(entryBits + kFilterBitsPerEntryLog2, 12u, 30u);
    const std::size_t words = std::size_t{1} << (filterBits - 6);
    group.shift = 64 - (filterBits - 6) - 18;
    const std::size_t buckets = group.gramLength == 2 ? std::size_t{1} << 11 : words;
    group.filter.assign(words, 0);
    group.bucketStart.assign(buckets + 1, 0);

    // The hash's seed is chosen so that, if it can be, no q-gram of one
    // repeated byte passes the filter (no indexed q-gram of 3 bytes or more
    // is one, see above): else every probe into such a run of a file, as
    // many files have, would go on to the table in vain.
    const auto fill = [&](std::uint64_t seed) {
        std::fill(group.filter.begin(), group.filter.end(), 0);
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>(Pattern(kept[i]).data());
            for (std::uint32_t offset = windows[i]; offset < windows[i] + group.step; ++offset) {
                const FilterSpot spot =
                    SpotOf(GramAt(p + offset, group.gramLength), group.gramLength, group.shift, seed);
                Set(group.filter, spot);
            }
        }
    };
    group.seed = 0;
    fill(0);
    if (group.gramLength >= 3) {
        std::uint32_t least = RunGramsPassing(group.filter, group.gramLength, group.shift, 0);
        std::uint64_t lastFilled = 0;
        for (std::uint64_t attempt = 1; attempt < kSeedAttempts && least > 0; ++attempt) {
            const std::uint64_t seed = attempt * 0xD6E8FEB86659FD93u;
            fill(seed);
            lastFilled = seed;
            const std::uint32_t cost = RunGramsPassing(group.filter, group.gramLength, group.shift, seed);
            if (cost < least) {
                least = cost;
                group.seed = seed;
            }
        }
        if (lastFilled != group.seed) fill(group.seed);
    }

    // Counting sort by bucket; ids ascend within each bucket because they
    // are placed in ascending order.
    std::vector<std::uint32_t> bucketOf(count);
    std::size_t k = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(Pattern(kept[i]).data());
        for (std::uint32_t offset = windows[i]; offset < windows[i] + group.step; ++offset, ++k) {
            const FilterSpot spot =
                SpotOf(GramAt(p + offset, group.gramLength), group.gramLength, group.shift, group.seed);
            bucketOf[k] = spot.bucket;
            ++group.bucketStart[spot.bucket + 1];
        }
    }
    for (std::size_t b = 0; b < buckets; ++b) group.bucketStart[b + 1] += group.bucketStart[b];
    std::vector<std::uint32_t> next(group.bucketStart.begin(), group.bucketStart.end() - 1);
    group.entries.resize(count);
    k = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(Pattern(kept[i]).data());
        for (std::uint32_t offset = windows[i]; offset < windows[i] + group.step; ++offset, ++k)
            group.entries[next[bucketOf[k]]++] = {GramAt(p + offset, group.gramLength), kept[i], offset};
    }
}

std::size_t PortableMatcher::MemoryBytes() const {
    std::size_t n = bytes_.capacity() + start_.capacity() * sizeof(std::uint64_t);
    for (const Group& g : groups_)
        n += g.filter.capacity() * sizeof(std::uint64_t) +
             g.bucketStart.capacity() * sizeof(std::uint32_t) + g.entries.capacity() * sizeof(Entry);
    for (const LinearPattern& p : linear_) n += p.bytes.capacity();
    for (const RunByte& b : runBytes_) n += (b.inner.capacity() + b.open.capacity()) * sizeof(RunPattern);
    return n;
}

template <std::uint32_t kGram>
std::uint32_t PortableMatcher::CheckCandidates(const Group& group, std::string_view data, std::size_t j,
                                               std::uint64_t gram, std::uint32_t bucket, std::uint32_t best,
                                               WatchedHits& watch) const {
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    const std::uint32_t end = group.bucketStart[bucket + 1];
    for (std::uint32_t k = group.bucketStart[bucket]; k < end; ++k) {
        const Entry& e = group.entries[k];
        if (e.id >= best) break;
        if (e.gram != gram || e.offset > j) continue;
        const std::string_view p = Pattern(e.id);
        const std::size_t at = j - e.offset;
        if (p.size() > n - at) continue;
        if (std::memcmp(d + at, p.data(), p.size()) == 0) {
            // Entries go by id: the others of the bucket are watched too.
            if (watch.Watches(e.id)) {
                watch.Note(e.id);
                continue;
            }
            return e.id;
        }
    }
    return best;
}

namespace {

#if HALVO_FILTER_AVX2
// The filter probes of a hashed group on x86-64 CPUs with AVX2 and BMI2
// (nearly all since 2013), as SpotOf and Passes make them.
struct FilterLanes {
    __m256i pick;   // the shuffle that makes two q-grams of 16 bytes read
    __m256i seed;
    __m256i mulLow, mulHigh;  // the hash multiplier's halves
    __m128i shift;
    __m256i low6;
    const long long* words;
};

// Bit k set: the k-th of the four q-grams in `g` passes the filter. The
// product (gram ^ seed) * multiplier is made of three 32-bit products.
[[gnu::target("avx2,bmi2"), gnu::always_inline]] inline unsigned FourPass(const FilterLanes& f, __m256i g) {
    g = _mm256_xor_si256(_mm256_shuffle_epi8(g, f.pick), f.seed);
    const __m256i cross =
        _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(g, 32), f.mulLow), _mm256_mul_epu32(g, f.mulHigh));
    const __m256i x = _mm256_add_epi64(_mm256_mul_epu32(g, f.mulLow), _mm256_slli_epi64(cross, 32));
    const __m256i spot = _mm256_srl_epi64(x, f.shift);
    const __m256i w = _mm256_i64gather_epi64(f.words, _mm256_srli_epi64(spot, 18), 8);
    const __m256i b1 = _mm256_and_si256(spot, f.low6);
    const __m256i b2 = _mm256_and_si256(_mm256_srli_epi64(spot, 6), f.low6);
    const __m256i b3 = _mm256_and_si256(_mm256_srli_epi64(spot, 12), f.low6);
    const __m256i both = _mm256_and_si256(_mm256_and_si256(_mm256_srlv_epi64(w, b1), _mm256_srlv_epi64(w, b2)),
                                          _mm256_srlv_epi64(w, b3));
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_slli_epi64(both, 63))));
}

// Eight probes `step` apart per round, with one branch for all of them.
// Returns the first round from `j` (at most `end`) where some probe passes,
// with the passing probes' bits in `passed` (bit k: the probe at the
// round's start + k * step), or the first round past `end` with `passed`
// 0. Each pair of q-grams comes from 16 bytes read at once, so `step` is at
// most 8 and a round reads 6 * step + 16 bytes from its start.
[[gnu::target("avx2,bmi2")]] std::size_t FilterRoundsAvx2(const unsigned char* d, std::size_t j, std::size_t end,
                                                           std::size_t step, std::uint32_t gramLength,
                                                           const std::uint64_t* filter, unsigned shift,
                                                           std::uint64_t seed, unsigned& passed) {
    // Within each 16 bytes: the q-gram at 0 into the low 8 bytes, the one at
    // `step` into the high 8, the bytes past the q-gram's end zeroed.
    alignas(32) unsigned char pick[32];
    for (unsigned k = 0; k < 8; ++k) {
        const auto zero = static_cast<unsigned char>(0x80);
        pick[k] = k < gramLength ? static_cast<unsigned char>(k) : zero;
        pick[8 + k] = k < gramLength ? static_cast<unsigned char>(step + k) : zero;
    }
    std::memcpy(pick + 16, pick, 16);
    const FilterLanes f{_mm256_load_si256(reinterpret_cast<const __m256i*>(pick)),
                        _mm256_set1_epi64x(static_cast<long long>(seed)),
                        _mm256_set1_epi64x(static_cast<long long>(kHashMultiplier & 0xFFFFFFFFu)),
                        _mm256_set1_epi64x(static_cast<long long>(kHashMultiplier >> 32)),
                        _mm_cvtsi32_si128(static_cast<int>(shift)),
                        _mm256_set1_epi64x(63),
                        reinterpret_cast<const long long*>(filter)};
    const auto pair = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (; j + 8 * step <= end; j += 16 * step) {
        const unsigned char* p = d + j;
        const __m256i g0 = _mm256_set_m128i(pair(p + 2 * step), pair(p));
        const __m256i g1 = _mm256_set_m128i(pair(p + 6 * step), pair(p + 4 * step));
        const __m256i g2 = _mm256_set_m128i(pair(p + 10 * step), pair(p + 8 * step));
        const __m256i g3 = _mm256_set_m128i(pair(p + 14 * step), pair(p + 12 * step));
        const unsigned low = FourPass(f, g0) | (FourPass(f, g1) << 4);
        const unsigned high = FourPass(f, g2) | (FourPass(f, g3) << 4);
        if ((low | high) != 0) {
            if (low != 0) {
                passed = low;
                return j;
            }
            passed = high;
            return j + 8 * step;
        }
    }
    for (; j <= end; j += 8 * step) {
        const unsigned char* p = d + j;
        const __m256i g0 = _mm256_set_m128i(pair(p + 2 * step), pair(p));
        const __m256i g1 = _mm256_set_m128i(pair(p + 6 * step), pair(p + 4 * step));
        const unsigned bits = FourPass(f, g0) | (FourPass(f, g1) << 4);
        if (bits != 0) {
            passed = bits;
            return j;
        }
    }
    passed = 0;
    return j;
}

bool HasAvx2() {
    static const bool has = [] {
        // Idempotent; the library's own constructors may not have run it yet.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    }();
    return has && vectorProbes.load(std::memory_order_relaxed);
}
#endif

}  // namespace

template <std::uint32_t kGram>
std::uint32_t PortableMatcher::SearchGroup(const Group& group, std::string_view data,
                                           std::uint32_t best, WatchedHits& watch) const {
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    if (n < kGram) return best;
    const std::size_t last = n - kGram;
    const std::uint64_t* filter = group.filter.data();
    const unsigned shift = group.shift;
    const std::uint64_t seed = group.seed;
    const std::size_t step = group.step;
    // A 3-byte q-gram is read as 4 bytes and masked wherever a 4th byte
    // follows it.
    const auto gramAt = [d, n](std::size_t j) -> std::uint64_t {
        if constexpr (kGram == 3) {
            return j + 4 <= n ? GramAt<4>(d + j) & 0xFFFFFFu : GramAt<3>(d + j);
        } else {
            static_cast<void>(n);
            return GramAt<kGram>(d + j);
        }
    };
    const auto probe = [&](std::size_t j) -> bool {
        const std::uint64_t gram = gramAt(j);
        const FilterSpot spot = SpotOf<kGram>(gram, shift, seed);
        if (!Passes(filter, spot)) return false;
        best = CheckCandidates<kGram>(group, data, j, gram, spot.bucket, best, watch);
        return best <= group.firstId;
    };
    std::size_t j = 0;
#if HALVO_FILTER_AVX2
    if constexpr (kGram >= 3) {
        if (step <= 8 && n >= 6 * step + 16 && HasAvx2()) {
            const std::size_t end = n - 6 * step - 16;
            while (j <= end) {
                unsigned passed = 0;
                j = FilterRoundsAvx2(d, j, end, step, kGram, filter, shift, seed, passed);
                if (passed == 0) break;
                for (; passed != 0; passed &= passed - 1)
                    if (probe(j + static_cast<std::size_t>(std::countr_zero(passed)) * step)) return best;
                j += 8 * step;
            }
        }
    }
#endif
    // Four probes at a time with one branch for all of them: nearly every
    // probe misses, and the filter words they read are independent loads.
    // (A 3-byte q-gram read as 4 bytes needs a 4th byte after the last.)
    const std::size_t blockEnd = last >= 3 * step + (kGram == 3 ? 1 : 0) ? last - 3 * step - (kGram == 3 ? 1 : 0) : 0;
    if (last >= 3 * step + (kGram == 3 ? 1 : 0)) {
        for (; j <= blockEnd; j += 4 * step) {
            const std::uint64_t g0 = GramAt<kGram == 3 ? 4 : kGram>(d + j);
            const std::uint64_t g1 = GramAt<kGram == 3 ? 4 : kGram>(d + j + step);
            const std::uint64_t g2 = GramAt<kGram == 3 ? 4 : kGram>(d + j + 2 * step);
            const std::uint64_t g3 = GramAt<kGram == 3 ? 4 : kGram>(d + j + 3 * step);
            constexpr std::uint64_t kMask = kGram == 3 ? 0xFFFFFFu : ~std::uint64_t{0};
            const FilterSpot s0 = SpotOf<kGram>(g0 & kMask, shift, seed);
            const FilterSpot s1 = SpotOf<kGram>(g1 & kMask, shift, seed);
            const FilterSpot s2 = SpotOf<kGram>(g2 & kMask, shift, seed);
            const FilterSpot s3 = SpotOf<kGram>(g3 & kMask, shift, seed);
            const bool m0 = !Passes(filter, s0);
            const bool m1 = !Passes(filter, s1);
            const bool m2 = !Passes(filter, s2);
            const bool m3 = !Passes(filter, s3);
            if (m0 & m1 & m2 & m3) continue;
            for (std::size_t k = 0; k < 4; ++k)
                if (probe(j + k * step)) return best;
        }
    }
    for (; j <= last; j += step)
        if (probe(j)) return best;
    return best;
}

std::uint32_t PortableMatcher::CheckRun(const RunByte& byte, std::string_view data, std::size_t begin,
                                        std::size_t end, std::uint32_t best, WatchedHits& watch) const {
    const std::size_t length = end - begin;
    const auto holds = [&](std::uint32_t id, std::size_t at) {
        const std::string_view p = Pattern(id);
        return p.size() <= data.size() - at && std::memcmp(data.data() + at, p.data(), p.size()) == 0;
    };
    // Bytes other than the run's stand on both sides of the pattern's run,
    // so the content's run is exactly as long.
    auto it = std::lower_bound(byte.inner.begin(), byte.inner.end(), length,
                               [](const RunPattern& r, std::size_t n) { return r.runLength < n; });
    for (; it != byte.inner.end() && it->runLength == length && it->id < best; ++it)
        if (begin >= it->runStart && holds(it->id, begin - it->runStart)) {
            if (watch.Watches(it->id)) {
                watch.Note(it->id);
                continue;
            }
            best = it->id;
            break;
        }
    // A run at the start of a pattern ends where the content's does; one at
    // its end starts where the content's does; a pattern of the one byte
    // fits anywhere in it.
    for (const RunPattern& r : byte.open) {
        if (r.runLength > length) break;
        if (r.id >= best) continue;
        std::size_t at;
        if (r.runStart > 0) {
            if (begin < r.runStart) continue;
            at = begin - r.runStart;
        } else {
            at = Pattern(r.id).size() == r.runLength ? begin : end - r.runLength;
        }
        if (!holds(r.id, at)) continue;
        if (watch.Watches(r.id))
            watch.Note(r.id);
        else
            best = r.id;
    }
    return best;
}

std::uint32_t PortableMatcher::SearchRuns(std::string_view data, std::uint32_t best, WatchedHits& watch) const {
    if (runStep_ == 0 || runFirstId_ >= best) return best;
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // Every run at least `runStep_` long holds a probe. After a run the
    // probes go on from its end, so each byte is looked at a bounded number
    // of times.
    for (std::size_t j = runStep_ - 1; j < n; j += runStep_) {
        const unsigned slot = runSlot_[d[j]];
        if (slot == 0) continue;
        const unsigned char c = d[j];
        const std::size_t begin = RunBegin(d, j, c), end = RunEnd(d, j + 1, n, c);
        const RunByte& byte = runBytes_[slot - 1];
        if (end - begin >= byte.shortest) {
            best = CheckRun(byte, data, begin, end, best, watch);
            if (best <= runFirstId_) break;
        }
        j = end - 1;
    }
    return best;
}

std::uint32_t PortableMatcher::Search(std::string_view data, std::uint32_t best, WatchedHits& watch) const {
    best = SearchRuns(data, best, watch);
    for (const Group& group : groups_) {
        if (group.firstId >= best) continue;
        switch (group.gramLength) {
            case 1: best = SearchGroup<1>(group, data, best, watch); break;
            case 2: best = SearchGroup<2>(group, data, best, watch); break;
            case 3: best = SearchGroup<3>(group, data, best, watch); break;
            case 4: best = SearchGroup<4>(group, data, best, watch); break;
            case 6: best = SearchGroup<6>(group, data, best, watch); break;
            default: best = SearchGroup<8>(group, data, best, watch); break;
        }
    }
    return best;
}

std::uint32_t PortableMatcher::LinearBelow(std::uint32_t best, std::string_view content,
                                           WatchedHits& watch) const {
    for (const LinearPattern& p : linear_) {
        if (p.index >= best) break;
        if (p.bytes.size() <= content.size() && content.find(p.bytes) != std::string_view::npos) {
            if (!watch.Watches(p.index)) return p.index;
            watch.Note(p.index);
        }
    }
    return best;
}

PortableMatcher::Scan PortableMatcher::Begin() const { return Scan(*this); }

std::optional<std::uint32_t> PortableMatcher::FindFirst(std::string_view content) const {
    if (scanFault) throw MatcherFailure("signature matching failed (fault injected for testing)");
    WatchedHits none;
    const std::uint32_t best = LinearBelow(Search(content, kNone, none), content, none);
    if (best == kNone) return std::nullopt;
    return best;
}

PortableMatcher::Scan::Scan(const PortableMatcher& matcher) : matcher_(&matcher) {}

bool PortableMatcher::Scan::Decided() const {
    return best_ != kNone && best_ <= matcher_->firstId_;
}

void PortableMatcher::Scan::Feed(std::string_view piece) {
    if (finished_) throw std::logic_error("signature scan fed after it finished");
    if (scanFault) throw MatcherFailure("signature matching failed (fault injected for testing)");
    if (Decided() || piece.empty()) return;
    if (!matcher_->linear_.empty()) kept_.append(piece);
    // An occurrence that starts before this piece lies wholly inside the
    // carry and the first `keep` bytes of the piece.
    const std::size_t keep = matcher_->longest_ > 0 ? matcher_->longest_ - 1 : 0;
    if (keep > 0 && !carry_.empty()) {
        window_.assign(carry_);
        window_.append(piece.substr(0, keep));
        best_ = matcher_->Search(window_, best_, watch_);
    }
    best_ = matcher_->Search(piece, best_, watch_);
    if (keep == 0) return;
    if (piece.size() >= keep) {
        carry_.assign(piece.substr(piece.size() - keep));
    } else {
        carry_.append(piece);
        if (carry_.size() > keep) carry_.erase(0, carry_.size() - keep);
    }
}

std::optional<std::uint32_t> PortableMatcher::Scan::Finish() {
    if (finished_) throw std::logic_error("signature scan finished twice");
    finished_ = true;
    const std::uint32_t best = matcher_->LinearBelow(best_, kept_, watch_);
    kept_.clear();
    carry_.clear();
    if (best == kNone) return std::nullopt;
    return best;
}

}  // namespace Halvo::Detection
