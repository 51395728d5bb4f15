// Multi-pattern literal matching: for a content, given whole or in pieces,
// the smallest index of a pattern that occurs anywhere in it. The same answer
// as FindFirstLinear, without a substring search per pattern.
#ifndef HALVO_DETECTION_LITERAL_MATCHER_H_
#define HALVO_DETECTION_LITERAL_MATCHER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/linear_match.h"

struct hs_database;
struct hs_scratch;
struct hs_stream;

namespace Halvo::Detection {

// Built once from a pattern list and read-only afterwards: any number of
// threads may scan at once, each with its own Scan.
//
// Patterns are compiled into Hyperscan stream-mode databases (several, built
// in parallel, for large lists), each pattern as an expression of escaped
// bytes; equal patterns are compiled once. (Hyperscan 5.4.0's literal API,
// hs_compile_lit_multi, fails at scan time with an internal error on many
// sets of overlapping literals; its expression compiler builds the same
// literal tables and does not.) A pattern that Hyperscan refuses to compile
// (or every pattern, on a CPU it does not support) is searched linearly
// instead, so the matcher never finds less than the reference.
class LiteralMatcher {
    static constexpr std::uint32_t kNone = UINT32_MAX;

public:
    // How a pattern list is split into Hyperscan databases compiled side by
    // side: one per `patternsPerDatabase` patterns, at most `maxDatabases`.
    // Hyperscan's compile time grows faster than the pattern count, while
    // every database costs each scan a pass of its own.
    struct Sharding {
        std::size_t patternsPerDatabase = 8000;
        std::size_t maxDatabases = 3;
    };

    explicit LiteralMatcher(const std::vector<std::string_view>& patterns);
    LiteralMatcher(const std::vector<std::string_view>& patterns, Sharding sharding);
    ~LiteralMatcher();
    LiteralMatcher(const LiteralMatcher&) = delete;
    LiteralMatcher& operator=(const LiteralMatcher&) = delete;

    // Number of non-empty patterns searched linearly (0 normally).
    std::size_t LinearPatternCount() const { return linear_.size(); }
    // Number of compiled databases each scan passes over.
    std::size_t DatabaseCount() const { return shards_.size(); }

    // The compiled databases as bytes for a cache file, tagged with `key`
    // (what identifies the pattern list), this Hyperscan's version and the
    // CPU features it compiled for, and closed by a digest of the whole.
    // Empty when Hyperscan cannot serialise them.
    std::string Serialize(std::string_view key) const;
    // What names this Hyperscan and CPU in a cache (its version, tuning and
    // CPU features), for caches that say which matcher to use here; empty
    // when Hyperscan cannot tell.
    static std::string PlatformTag();
    // A matcher for `patterns` from Serialize's bytes, or null when they
    // are not exactly what Serialize wrote for the same key on this
    // Hyperscan version and CPU (cut short, altered, another key, another
    // version or platform): such bytes are never used. Patterns that were
    // searched linearly then are so again.
    static std::unique_ptr<LiteralMatcher> Deserialize(const std::vector<std::string_view>& patterns,
                                                       std::string_view bytes, std::string_view key);

    // The compiled databases as Hyperscan holds them in memory, behind a
    // table of them, each at an offset that is a multiple of
    // kImageAlignment: made by a child process of the one that uses it,
    // which maps the image and scans with it in place, so that it costs
    // that process the compiled size once. Empty when Hyperscan cannot lay
    // the databases out.
    static constexpr std::size_t kImageAlignment = 4096;
    std::string Image() const;
    // A matcher for `patterns` scanning in `image` (Image's bytes, at an
    // address that is a multiple of kImageAlignment), which `keep` holds
    // until the matcher goes; null when the bytes are not laid out as Image
    // lays them. Only for an image of a process one trusts (a child of this
    // one): past the layout, Hyperscan checks only its databases' headers.
    static std::unique_ptr<LiteralMatcher> FromImage(const std::vector<std::string_view>& patterns,
                                                     std::string_view image, std::shared_ptr<const void> keep);

    // One content, fed in order. Not shared between threads; the matcher
    // must outlive it.
    class Scan {
    public:
        Scan(Scan&& other) noexcept;
        Scan& operator=(Scan&&) = delete;
        ~Scan();
        // Adds the next piece of the content. Throws MatcherFailure when the
        // compiled matcher fails; the scan is then of no further use.
        void Feed(std::string_view piece);
        // True when no further input can change the answer.
        bool Decided() const;
        // The answer for everything fed so far; ends the scan. May throw
        // MatcherFailure.
        std::optional<std::uint32_t> Finish();
        // Watches the patterns from index `from` on (see WatchedHits);
        // called before the first Feed.
        void Watch(std::uint32_t from) { watch_ = WatchedHits(from); }
        // What the watch saw; complete once Finish has returned without an
        // answer.
        const WatchedHits& Watched() const { return watch_; }

    private:
        friend class LiteralMatcher;
        struct ShardState {
            hs_stream* stream = nullptr;
            std::uint32_t firstId = 0;
            std::uint32_t best = kNone;
            bool done = false;
            WatchedHits* watch = nullptr;
        };
        Scan(const LiteralMatcher& matcher, bool keepContent);
        static int OnMatch(unsigned id, unsigned long long from, unsigned long long to,
                           unsigned flags, void* context);
        void FeedPiece(std::string_view piece);
        std::uint32_t Best() const;
        // Ends the compiled part; the best index it found, or kNone.
        std::uint32_t FinishCompiled();
        void Release();

        const LiteralMatcher* matcher_;
        hs_scratch* scratch_ = nullptr;
        std::vector<ShardState> shards_;
        bool keepContent_;
        std::string kept_;  // the content, only while linear patterns exist
        bool finished_ = false;
        WatchedHits watch_;
    };

    Scan Begin() const;
    // Throws MatcherFailure as Scan does.
    std::optional<std::uint32_t> FindFirst(std::string_view content) const;

private:
    struct Shard {
        hs_database* database = nullptr;
        std::uint32_t firstId = 0;  // smallest pattern index it can report
    };
    struct LinearPattern {
        std::uint32_t index;
        std::string bytes;
    };

    // The smallest linear pattern index below `best` that occurs in
    // `content`, else `best`.
    LiteralMatcher() = default;
    // Allocates the scratch prototype for every shard; on failure frees
    // the shards and throws.
    void AllocateScratch();
    // Frees the databases (unless an image's storage holds them).
    void FreeDatabases();
    std::uint32_t LinearBelow(std::uint32_t best, std::string_view content, WatchedHits* watch = nullptr) const;
    hs_scratch* AcquireScratch() const;
    void ReleaseScratch(hs_scratch* scratch) const;

    std::uint32_t patternCount_ = 0;
    std::vector<Shard> shards_;
    std::vector<LinearPattern> linear_;  // ascending index
    std::shared_ptr<const void> storage_;  // an image's, when the databases are in one
    hs_scratch* prototype_ = nullptr;
    mutable std::mutex scratchMutex_;
    mutable std::vector<hs_scratch*> idleScratch_;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_LITERAL_MATCHER_H_
