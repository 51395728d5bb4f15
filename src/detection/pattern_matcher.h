// The multi-pattern matcher this build scans with: Hyperscan's where the
// build has it (HALVO_MATCHER=hyperscan), else the portable one. Both give
// FindFirstLinear's answer through the same interface.
#ifndef HALVO_DETECTION_PATTERN_MATCHER_H_
#define HALVO_DETECTION_PATTERN_MATCHER_H_

#include "detection/portable_matcher.h"
#if HALVO_HAVE_HYPERSCAN
#include "detection/literal_matcher.h"
#endif

namespace Halvo::Detection {

#if HALVO_HAVE_HYPERSCAN
using PatternMatcher = LiteralMatcher;
#else
using PatternMatcher = PortableMatcher;
#endif

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_PATTERN_MATCHER_H_
