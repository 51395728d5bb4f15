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

struct hs_database;
struct hs_scratch;
struct hs_stream;

namespace Halvo::Detection {

// The reference: walks `patterns` in order and returns the index of the first
// non-empty one that occurs in `content` (plain substring search).
std::optional<std::uint32_t> FindFirstLinear(const std::vector<std::string_view>& patterns,
                                             std::string_view content);

// Built once from a pattern list and read-only afterwards: any number of
// threads may scan at once, each with its own Scan.
//
// Patterns are compiled into Hyperscan stream-mode databases (several, built
// in parallel, for large lists). A pattern that cannot be compiled (or all of
// them, on a CPU Hyperscan does not support) is searched linearly instead, so
// the matcher never finds less than the reference.
class LiteralMatcher {
    static constexpr std::uint32_t kNone = UINT32_MAX;

public:
    explicit LiteralMatcher(const std::vector<std::string_view>& patterns);
    ~LiteralMatcher();
    LiteralMatcher(const LiteralMatcher&) = delete;
    LiteralMatcher& operator=(const LiteralMatcher&) = delete;

    // Number of non-empty patterns searched linearly (0 normally).
    std::size_t LinearPatternCount() const { return linear_.size(); }

    // One content, fed in order. Not shared between threads; the matcher
    // must outlive it.
    class Scan {
    public:
        Scan(Scan&& other) noexcept;
        Scan& operator=(Scan&&) = delete;
        ~Scan();
        // Adds the next piece of the content. Throws std::runtime_error when
        // the matcher fails (never reported as "no match").
        void Feed(std::string_view piece);
        // True when no further input can change the answer.
        bool Decided() const;
        // The answer for everything fed so far; ends the scan.
        std::optional<std::uint32_t> Finish();

    private:
        friend class LiteralMatcher;
        struct ShardState {
            hs_stream* stream = nullptr;
            std::uint32_t firstId = 0;
            std::uint32_t best = kNone;
            bool done = false;
        };
        Scan(const LiteralMatcher& matcher, bool keepContent);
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
    };

    Scan Begin() const;
    std::optional<std::uint32_t> FindFirst(std::string_view content) const;

    // Makes the compiler reject every pattern for which `rejects` is true, as
    // if Hyperscan refused it. For tests; empty to switch off.
    static void SetCompileFaultForTesting(std::function<bool(std::string_view)> rejects);

private:
    struct Shard {
        hs_database* database = nullptr;
        std::uint32_t firstId = 0;  // smallest index compiled into it
    };
    struct LinearPattern {
        std::uint32_t index;
        std::string bytes;
    };

    // The smallest linear pattern index below `best` that occurs in
    // `content`, else `best`.
    std::uint32_t LinearBelow(std::uint32_t best, std::string_view content) const;
    hs_scratch* AcquireScratch() const;
    void ReleaseScratch(hs_scratch* scratch) const;

    std::vector<Shard> shards_;
    std::vector<LinearPattern> linear_;  // ascending index
    hs_scratch* prototype_ = nullptr;
    mutable std::mutex scratchMutex_;
    mutable std::vector<hs_scratch*> idleScratch_;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_LITERAL_MATCHER_H_
