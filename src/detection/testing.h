// What tests may do to the detection area and nothing else does: make a
// matcher fail as a refused compile or a broken scan would, and choose
// between the matchers without timing them. The state is process-wide; a
// test sets it and undoes it. No product code calls these.
#ifndef HALVO_DETECTION_TESTING_H_
#define HALVO_DETECTION_TESTING_H_

#include <functional>
#include <optional>
#include <string_view>

namespace Halvo::Detection {

class LiteralMatcher;
class PortableMatcher;

namespace TestHooks {

// Makes `Matcher` (LiteralMatcher, PortableMatcher or the PatternMatcher of
// this build) treat every pattern for which `refuses` is true as one it
// cannot index: the compiled matcher as if Hyperscan rejected it, the
// portable one by searching it alone. Empty to switch off.
template <typename Matcher>
void SetCompileFault(std::function<bool(std::string_view)> refuses);
// Makes every scan of `Matcher` throw MatcherFailure while `failScans`.
template <typename Matcher>
void SetScanFault(bool failScans);

// The compiled matcher exists only in builds with Hyperscan.
template <>
void SetCompileFault<LiteralMatcher>(std::function<bool(std::string_view)> refuses);
template <>
void SetScanFault<LiteralMatcher>(bool failScans);
template <>
void SetCompileFault<PortableMatcher>(std::function<bool(std::string_view)> refuses);
template <>
void SetScanFault<PortableMatcher>(bool failScans);

// From now on the library that reads 7z, RAR and cab files is loaded, at
// its next use, as `fileName` in place of its own name (a missing one, or
// one without its entry points, to see the archives reported unread); empty
// for its own name again. No effect in a build without that library.
void SetArchiveLibraryName(std::string_view fileName);

// Lets the portable matcher probe its filters with the CPU's vector
// instructions where it has them (the default), or makes it use the plain
// loop that every CPU runs.
void SetVectorProbes(bool on);

// Makes CompiledIfFaster (matcher_choice.h) pick the compiled matcher (true)
// or the portable one (false) without measuring; nullopt to measure again.
void SetMatcherChoice(std::optional<bool> compiled);

}  // namespace TestHooks
}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_TESTING_H_
