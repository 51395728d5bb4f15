// What every multi-pattern matcher of the engine shares: the reference answer
// (a walk over the patterns in order) and the error a compiled matcher raises
// when it breaks down while scanning.
#ifndef HALVO_DETECTION_LINEAR_MATCH_H_
#define HALVO_DETECTION_LINEAR_MATCH_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Halvo::Detection {

// The reference: walks `patterns` in order and returns the index of the first
// non-empty one that occurs in `content` (plain substring search).
std::optional<std::uint32_t> FindFirstLinear(const std::vector<std::string_view>& patterns,
                                             std::string_view content);

// The patterns from index `From()` on that a scan watches: each one that
// occurs is noted (once, however often it occurs), and none of them is ever
// the scan's answer. So a second kind of signature can have its literal
// anchors found in the same pass as the database's own patterns, which come
// first in the list. A watched pattern found after the answer is known may
// go unnoted: the answer comes first.
class WatchedHits {
public:
    static constexpr std::uint32_t kNothing = UINT32_MAX;

    WatchedHits() = default;
    explicit WatchedHits(std::uint32_t from) : from_(from) {}
    std::uint32_t From() const { return from_; }
    bool Watches(std::uint32_t id) const { return id >= from_; }
    // `id` is watched.
    void Note(std::uint32_t id) {
        const std::uint32_t k = id - from_;
        if (k / 64 >= bits_.size()) bits_.resize(k / 64 + 1, 0);
        const std::uint64_t bit = std::uint64_t{1} << (k % 64);
        if ((bits_[k / 64] & bit) == 0) ++count_;
        bits_[k / 64] |= bit;
    }
    bool Any() const { return count_ != 0; }
    // The watched patterns that occurred, as `id - From()`, ascending.
    std::vector<std::uint32_t> Hits() const {
        std::vector<std::uint32_t> out;
        out.reserve(count_);
        for (std::size_t w = 0; w < bits_.size(); ++w)
            for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1)
                out.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(b))));
        return out;
    }

private:
    std::uint32_t from_ = kNothing;
    std::vector<std::uint64_t> bits_;  // grown on the first hit
    std::size_t count_ = 0;
};

// A compiled matcher failed while scanning (never reported as "no match");
// the caller falls back to another matcher or the linear walk.
class MatcherFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_LINEAR_MATCH_H_
