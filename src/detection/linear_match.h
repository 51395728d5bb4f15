// What every multi-pattern matcher of the engine shares: the reference answer
// (a walk over the patterns in order) and the error a compiled matcher raises
// when it breaks down while scanning.
#ifndef HALVO_DETECTION_LINEAR_MATCH_H_
#define HALVO_DETECTION_LINEAR_MATCH_H_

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

// A compiled matcher failed while scanning (never reported as "no match");
// the caller falls back to another matcher or the linear walk.
class MatcherFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_LINEAR_MATCH_H_
