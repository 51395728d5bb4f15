// The compiled-matcher cache: a file beside a signature database holding its
// matcher as compiled, so that a start with an unchanged database skips the
// compile. A cache is only ever a shortcut: one that is missing, unreadable,
// not a regular file, stale, cut short, altered, or written by another
// matcher version or for another CPU is not used, and one that cannot be
// written is no error.
#ifndef HALVO_DETECTION_MATCHER_CACHE_H_
#define HALVO_DETECTION_MATCHER_CACHE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/pattern_matcher.h"

namespace Halvo::Detection {

// Whether this build's matcher has a cache (Hyperscan's does; the portable
// matcher builds faster than a cache would load).
bool MatcherCacheSupported();

// The cache file of the database at `databasePath`: the same name with
// ".matcher" appended, in the same folder.
std::filesystem::path MatcherCachePath(const std::filesystem::path& databasePath);

// What identifies a pattern list: a digest of every pattern, in order.
std::string MatcherCacheKey(const std::vector<std::string_view>& patterns);

// The matcher for `patterns` from the cache file at `path`, or null when
// there is none fit to use. The file is opened only when it is a regular
// file (never through a link) and read with a bounded read.
std::unique_ptr<PatternMatcher> ReadMatcherCache(const std::filesystem::path& path,
                                                 const std::vector<std::string_view>& patterns,
                                                 std::string_view key);

// Replaces the cache file at `path` atomically with `matcher`'s (compiled
// for the patterns `key` names). False when it cannot: the caller carries on.
bool WriteMatcherCache(const std::filesystem::path& path, const PatternMatcher& matcher,
                       std::string_view key);

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_MATCHER_CACHE_H_
