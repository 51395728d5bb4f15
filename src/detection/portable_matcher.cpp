#include "detection/portable_matcher.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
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
// Groups of patterns at least this long index 8-byte q-grams (else 4): a
// probe then finds fewer candidates, and a run of one byte in a pattern has
// to be 8 long before its q-grams share the probes that such a run in a file
// makes.
constexpr std::uint32_t kLongGramFrom = 12;
// Filter bits per indexed q-gram (as a power of two): 32 keeps the share of
// probes that reach the table near 3 %.
constexpr unsigned kFilterBitsPerEntryLog2 = 5;
constexpr std::uint64_t kHashMultiplier = 0x9E3779B97F4A7C15u;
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

template <std::uint32_t kGram>
inline std::uint64_t GramAt(const unsigned char* p) {
    if constexpr (kGram == 8) {
        std::uint64_t g;
        std::memcpy(&g, p, 8);
        return g;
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

inline std::uint32_t Hash(std::uint64_t gram, unsigned bits) {
    return static_cast<std::uint32_t>((gram * kHashMultiplier) >> (64 - bits));
}

// The filter position of a q-gram of a group: a 2-byte q-gram is its own
// (the filter of such a group has one bit for each of them), others hashed.
template <std::uint32_t kGram>
inline std::uint32_t FilterHash(std::uint64_t gram, unsigned bits) {
    if constexpr (kGram == 2) return static_cast<std::uint32_t>(gram);
    return Hash(gram, bits);
}

inline std::uint32_t FilterHash(std::uint64_t gram, std::uint32_t gramLength, unsigned bits) {
    return gramLength == 2 ? static_cast<std::uint32_t>(gram) : Hash(gram, bits);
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

PortableMatcher::PortableMatcher(const std::vector<std::string_view>& patterns) {
    if (patterns.size() >= kNone) throw std::length_error("too many signature patterns");
    constexpr std::size_t kGroups = std::size(kGroupLengths);
    std::vector<std::vector<std::uint32_t>> members(kGroups);
    const auto fault = CompileFault();
    std::size_t total = 0;
    std::size_t shortest = SIZE_MAX;  // of the last group
    {
        // Only the first of equal patterns can ever be the answer.
        std::unordered_set<std::string_view> seen;
        seen.reserve(patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i) {
            const std::string_view p = patterns[i];
            if (p.empty() || !seen.insert(p).second) continue;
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
        group.gramLength = 8;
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
    std::vector<std::uint32_t> popularity(std::size_t{1} << kPopularityBits, 0);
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
            bool repeated = true;
            for (std::uint32_t b = 1; b < group.gramLength; ++b) repeated &= p[at + b] == p[at];
            cost[at] = (repeated ? kRepeatedGramCost : 0) + popularity[Hash(g, kPopularityBits)];
            oneByte[at] = repeated;
        }
        std::uint32_t window = 0;
        std::uint64_t sum = 0, best = UINT64_MAX;
        for (std::size_t at = 0; at < grams; ++at) {
            sum += cost[at];
            if (at >= group.step) sum -= cost[at - group.step];
            if (at + 1 >= group.step && sum < best) {
                best = sum;
                window = static_cast<std::uint32_t>(at + 1 - group.step);
            }
        }
        bool repeatedInWindow = false;
        for (std::uint32_t k = window; k < window + group.step; ++k) repeatedInWindow |= oneByte[k] != 0;
        if (group.gramLength >= 2 && repeatedInWindow && LongestRun(pattern) >= 3) {
            AddRunPattern(id);
            continue;
        }
        for (std::uint32_t k = 0; k < group.step; ++k)
            ++popularity[Hash(GramAt(p + window + k, group.gramLength), kPopularityBits)];
        kept.push_back(id);
        windows.push_back(window);
    }
    if (kept.empty()) return;
    group.firstId = kept.front();  // ids ascend

    const std::size_t count = kept.size() * group.step;
    const unsigned entryBits = static_cast<unsigned>(std::bit_width(count));
    group.filterBits = group.gramLength == 2 ? 16u : std::clamp(entryBits + kFilterBitsPerEntryLog2, 10u, 30u);
    group.bucketShift = kFilterBitsPerEntryLog2;
    const std::size_t buckets = std::size_t{1} << (group.filterBits - group.bucketShift);
    group.filter.assign((std::size_t{1} << group.filterBits) / 64, 0);
    group.bucketStart.assign(buckets + 1, 0);

    // Counting sort by bucket; ids ascend within each bucket because they
    // are placed in ascending order.
    std::vector<std::uint32_t> hashes(count);
    std::size_t k = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(Pattern(kept[i]).data());
        for (std::uint32_t offset = windows[i]; offset < windows[i] + group.step; ++offset, ++k) {
            const std::uint32_t h =
                FilterHash(GramAt(p + offset, group.gramLength), group.gramLength, group.filterBits);
            hashes[k] = h;
            group.filter[h >> 6] |= std::uint64_t{1} << (h & 63);
            ++group.bucketStart[(h >> group.bucketShift) + 1];
        }
    }
    for (std::size_t b = 0; b < buckets; ++b) group.bucketStart[b + 1] += group.bucketStart[b];
    std::vector<std::uint32_t> next(group.bucketStart.begin(), group.bucketStart.end() - 1);
    group.entries.resize(count);
    k = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(Pattern(kept[i]).data());
        for (std::uint32_t offset = windows[i]; offset < windows[i] + group.step; ++offset, ++k)
            group.entries[next[hashes[k] >> group.bucketShift]++] = {
                GramAt(p + offset, group.gramLength), kept[i], offset};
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
std::uint32_t PortableMatcher::SearchGroup(const Group& group, std::string_view data,
                                           std::uint32_t best, WatchedHits& watch) const {
    const auto* d = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    if (n < kGram) return best;
    const std::size_t last = n - kGram;
    const std::uint64_t* filter = group.filter.data();
    const unsigned bits = group.filterBits;
    const std::size_t step = group.step;
    for (std::size_t j = 0; j <= last; j += step) {
        // A 3-byte q-gram is read as 4 bytes and masked wherever a 4th
        // byte follows it.
        std::uint64_t gram;
        if constexpr (kGram == 3)
            gram = j + 4 <= n ? GramAt<4>(d + j) & 0xFFFFFFu : GramAt<3>(d + j);
        else
            gram = GramAt<kGram>(d + j);
        const std::uint32_t h = FilterHash<kGram>(gram, bits);
        if (((filter[h >> 6] >> (h & 63)) & 1) == 0) continue;
        const std::uint32_t b = h >> group.bucketShift;
        const std::uint32_t end = group.bucketStart[b + 1];
        for (std::uint32_t k = group.bucketStart[b]; k < end; ++k) {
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
                best = e.id;
                break;
            }
        }
        if (best <= group.firstId) break;
    }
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
        std::size_t begin = j, end = j + 1;
        while (begin > 0 && d[begin - 1] == c) --begin;
        while (end < n && d[end] == c) ++end;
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
