// Which matcher scans a signature list fastest on this machine, found by
// measuring both on the same contents.
#ifndef HALVO_DETECTION_MATCHER_CHOICE_H_
#define HALVO_DETECTION_MATCHER_CHOICE_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "detection/any_matcher.h"

namespace Halvo::Detection {

// Seconds each matcher took over the probe contents (0 when not measured).
struct MatcherTimes {
    double portable = 0;
    double compiled = 0;
};

// Compiles `patterns` with Hyperscan (as one database) and times it and
// `portable` (built for the same patterns) over the same probe contents:
// random bytes, text, runs of NULs inside random bytes, a run of one byte.
// The compiled matcher when it is clearly the faster, else null (also when
// this build has no Hyperscan, or the compile or a probe scan fails). Takes
// as long as the compile, plus some milliseconds; any thread may call it.
std::unique_ptr<AnyMatcher> CompiledIfFaster(const std::vector<std::string_view>& patterns,
                                             const AnyMatcher& portable, MatcherTimes* times = nullptr);

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_MATCHER_CHOICE_H_
