// A multi-pattern literal matcher in plain C++: for a content, given whole or
// in pieces, the smallest index of a pattern that occurs anywhere in it, the
// same answer as FindFirstLinear. It needs no library and no particular CPU,
// so it is the matcher of builds without Hyperscan and the one the engine
// turns to when Hyperscan fails while scanning.
#ifndef HALVO_DETECTION_PORTABLE_MATCHER_H_
#define HALVO_DETECTION_PORTABLE_MATCHER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/linear_match.h"

namespace Halvo::Detection {

// Built once from a pattern list and read-only afterwards: any number of
// threads may scan at once, each with its own Scan.
//
// Patterns are grouped by length (1, 2, 3, and 4 or more bytes). A group
// whose patterns are at least L bytes long indexes, for each pattern, the
// q-grams (q = L for L < 4, 3 for L = 4 or 5, 4 for L = 6 to 11, 6 from
// L = 12 on; L of the last group is its shortest pattern's length, or 12
// when that is longer) of one window of L bytes of it, at S = L - q + 1
// consecutive offsets, in a hash table with a filter in front: three bits
// of one 64-bit word for each q-gram (the filter of 2-byte q-grams has one
// bit for each of the 65,536, so a probe needs no hash). Short patterns
// beside long ones thus cost one pass at the short ones' step, not a pass
// for each length. Every occurrence of such a pattern then has one of those
// q-grams at a position that is a multiple of S, so the scan probes only
// every S-th position (eight probes at once with AVX2 where the CPU has
// it) and verifies the candidates the table lists there against the whole
// pattern. The filter's hash is seeded so that, where it can be, no q-gram
// of one repeated byte passes it. The window
// is chosen to avoid q-grams of one repeated byte (runs of NULs fill much
// of many files) and q-grams that other patterns use. A pattern that cannot
// avoid such a q-gram and holds a run of 3 or more equal bytes (as long as
// the group's q-grams, at least) is not hashed: it is filed under its
// longest run of one byte and checked once per run of that byte in the
// content, at the one place where the run lines up with it (its run must be
// exactly as long as the content's when bytes stand on both sides of it,
// else no longer). Equal patterns are indexed once. Patterns longer than
// 4096 bytes are searched one by one over the kept content.
class PortableMatcher {
    static constexpr std::uint32_t kNone = UINT32_MAX;

public:
    explicit PortableMatcher(const std::vector<std::string_view>& patterns);
    PortableMatcher(const PortableMatcher&) = delete;
    PortableMatcher& operator=(const PortableMatcher&) = delete;

    // Non-empty patterns searched one by one (0 unless some are very long).
    std::size_t LinearPatternCount() const { return linear_.size(); }
    // Bytes held by the index (for benchmarks).
    std::size_t MemoryBytes() const;

    // One content, fed in order. Not shared between threads; the matcher
    // must outlive it.
    class Scan {
    public:
        Scan(Scan&& other) noexcept = default;
        Scan& operator=(Scan&&) = delete;
        // Adds the next piece of the content. Throws MatcherFailure only
        // when a test injects a fault.
        void Feed(std::string_view piece);
        // True when no further input can change the answer.
        bool Decided() const;
        // The answer for everything fed so far; ends the scan.
        std::optional<std::uint32_t> Finish();
        // Watches the patterns from index `from` on (see WatchedHits);
        // called before the first Feed.
        void Watch(std::uint32_t from) { watch_ = WatchedHits(from); }
        // What the watch saw; complete once Finish has returned without an
        // answer.
        const WatchedHits& Watched() const { return watch_; }

    private:
        friend class PortableMatcher;
        explicit Scan(const PortableMatcher& matcher);

        const PortableMatcher* matcher_;
        std::string carry_;   // the last bytes fed, as long as the longest pattern less one
        std::string window_;  // the carry followed by the head of the next piece
        std::string kept_;    // the content, only while linear patterns exist
        std::uint32_t best_ = kNone;
        bool finished_ = false;
        WatchedHits watch_;
    };

    Scan Begin() const;
    // Throws MatcherFailure as Scan does.
    std::optional<std::uint32_t> FindFirst(std::string_view content) const;

private:
    struct Entry {
        std::uint64_t gram;    // the q bytes at `offset` in the pattern
        std::uint32_t id;      // pattern index
        std::uint32_t offset;
    };
    struct Group {
        std::uint32_t gramLength = 0;
        std::uint32_t step = 0;
        std::uint32_t firstId = kNone;  // smallest pattern index in the group
        unsigned shift = 0;             // of a product to its top bits that place a q-gram (see SpotOf)
                                        // the filter has 2^(52 - shift) words of 64 bits
        std::uint64_t seed = 0;         // of the filter hash
        std::vector<std::uint64_t> filter;
        std::vector<std::uint32_t> bucketStart;  // entries of bucket b: [start[b], start[b + 1])
        std::vector<Entry> entries;              // by bucket, then by id
    };
    // A pattern checked at runs of one byte: its longest run of one byte
    // is `runLength` bytes from `runStart`.
    struct RunPattern {
        std::uint32_t id;
        std::uint32_t runStart;
        std::uint32_t runLength;
    };
    struct RunByte {
        std::uint32_t shortest = UINT32_MAX;  // shortest run of its patterns
        std::vector<RunPattern> inner;        // bytes on both sides of the run
        std::vector<RunPattern> open;         // the run at one end or the whole pattern
    };
    struct LinearPattern {
        std::uint32_t index;
        std::string bytes;
    };

    // Indexes `ids` in `group`, but files those whose window holds a q-gram
    // of one repeated byte under their runs.
    void BuildGroup(Group& group, std::uint32_t minLength, const std::vector<std::uint32_t>& ids);
    void AddRunPattern(std::uint32_t id);
    std::uint32_t SearchRuns(std::string_view data, std::uint32_t best, WatchedHits& watch) const;
    // The smallest index below `best` of a run pattern of `byte` that lies
    // inside `data` on its run [begin, end) of that byte (which is as long
    // as it goes within `data`).
    std::uint32_t CheckRun(const RunByte& byte, std::string_view data, std::size_t begin, std::size_t end,
                           std::uint32_t best, WatchedHits& watch) const;
    // The smallest index below `best` of an indexed pattern that lies wholly
    // inside `data`, else `best`; watched patterns found are noted in `watch`.
    std::uint32_t Search(std::string_view data, std::uint32_t best, WatchedHits& watch) const;
    // The smallest index below `best` of a pattern of `bucket` whose q-gram
    // `gram` stands at `j` in `data` and that lies wholly inside it.
    template <std::uint32_t kGram>
    std::uint32_t CheckCandidates(const Group& group, std::string_view data, std::size_t j, std::uint64_t gram,
                                  std::uint32_t bucket, std::uint32_t best, WatchedHits& watch) const;
    template <std::uint32_t kGram>
    std::uint32_t SearchGroup(const Group& group, std::string_view data, std::uint32_t best,
                              WatchedHits& watch) const;
    std::uint32_t LinearBelow(std::uint32_t best, std::string_view content, WatchedHits& watch) const;
    std::string_view Pattern(std::uint32_t id) const {
        return std::string_view(bytes_).substr(start_[id], start_[id + 1] - start_[id]);
    }

    std::string bytes_;                 // every indexed pattern, back to back
    std::vector<std::uint64_t> start_;  // pattern id -> offset in bytes_ (size: count + 1)
    std::vector<Group> groups_;
    std::vector<LinearPattern> linear_;  // ascending index
    std::array<std::uint16_t, 256> runSlot_{};  // byte -> 1 + its place in runBytes_, 0 if none
    std::vector<RunByte> runBytes_;            // each list by run length, then id
    std::uint32_t runStep_ = 0;                // shortest run of any run pattern, 0 if none
    std::uint32_t runFirstId_ = kNone;         // smallest index of a run pattern
    std::size_t longest_ = 0;            // longest indexed pattern
    std::uint32_t firstId_ = kNone;      // smallest index of any searched pattern
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_PORTABLE_MATCHER_H_
