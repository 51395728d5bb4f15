// The matcher cache: a file beside a signature database that says which
// matcher scans it fastest on this machine and, when that is the compiled
// one, holds it as compiled, so that a start with an unchanged database
// neither compiles nor measures. A cache is only ever a shortcut: one that is
// missing, unreadable, not a regular file, stale, cut short, altered, or
// written by another matcher version or for another CPU is not used, and one
// that cannot be written is no error.
#ifndef HALVO_DETECTION_MATCHER_CACHE_H_
#define HALVO_DETECTION_MATCHER_CACHE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "detection/any_matcher.h"

namespace Halvo::Detection {

// Whether this build has a matcher to choose and cache (builds with
// Hyperscan; the portable matcher alone builds faster than a cache loads).
bool MatcherCacheSupported();

// The cache file of the database at `path`: the same name with ".matcher"
// appended, in the same folder.
std::filesystem::path MatcherCachePath(const std::filesystem::path& databasePath);

// What identifies a pattern list: a digest of every pattern, in order.
std::string MatcherCacheKey(const std::vector<std::string_view>& patterns);

// The matcher for `patterns` that the cache file at `path` names (the
// compiled one read from it, or the portable one built anew), or null when
// there is none fit to use. The file is opened only when it is a regular
// file (never through a link) and read with a bounded read.
std::unique_ptr<AnyMatcher> ReadMatcherCache(const std::filesystem::path& path,
                                             const std::vector<std::string_view>& patterns,
                                             std::string_view key);

// As ReadMatcherCache, from the bytes a cache file holds.
std::unique_ptr<AnyMatcher> MatcherFromCacheBytes(std::string_view bytes,
                                                  const std::vector<std::string_view>& patterns,
                                                  std::string_view key);

// Replaces the cache file at `path` atomically with `matcher` (chosen for
// the patterns `key` names). False when it cannot: the caller carries on.
bool WriteMatcherCache(const std::filesystem::path& path, const AnyMatcher& matcher, std::string_view key);

// What WriteMatcherCache writes (empty when this build keeps no cache or
// Hyperscan cannot serialise the matcher), and writing such bytes.
std::string MatcherCacheBytes(const AnyMatcher& matcher, std::string_view key);
bool WriteMatcherCacheBytes(const std::filesystem::path& path, std::string_view bytes);
// The largest cache that is read.
std::size_t MaxMatcherCacheBytes();

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_MATCHER_CACHE_H_
