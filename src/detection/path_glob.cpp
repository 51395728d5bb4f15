#include "detection/path_glob.h"

#include <algorithm>
#include <cstddef>

namespace Halvo::Detection {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether one part of a path matches one part of a pattern (* and ?).
bool PartMatches(std::string_view pattern, std::string_view name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starAt = std::string_view::npos;
    std::size_t starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The star first takes nothing; its place and the name position are kept for a retry.
            starAt = p++;
            starName = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(name[n]))) {
            // '?' takes one byte; a character of several UTF-8 bytes is
            // taken whole below.
            if (pattern[p] == '?')
                while (n + 1 < name.size() && (static_cast<unsigned char>(name[n + 1]) & 0xC0) == 0x80) ++n;
            ++p;
            ++n;
        } else if (starAt != std::string_view::npos) {
            // On a mismatch the latest star takes one more byte and matching resumes after it. For
            // "a*c" on "abcc", the star grows from "" to "b" and then to "bc", where the last c
            // fits.
            p = starAt + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<std::string_view> SplitParts(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const std::size_t end = path.find('/', begin);
        const std::string_view part = path.substr(begin, end == path.npos ? path.npos : end - begin);
        // Empty parts are dropped, so "a//b/" yields just a and b.
        if (!part.empty()) parts.push_back(part);
        if (end == path.npos) break;
        begin = end + 1;
    }
    return parts;
}

// Whether the path's parts match the pattern's, run as an automaton: the
// set of pattern positions reached after each part of the path, so that a
// pattern with many "**" costs pattern parts times path parts, never a
// search through every way of splitting the path among them.
bool PartsMatch(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path) {
    const std::size_t count = pattern.size();
    std::vector<char> reached(count + 1, 0), next(count + 1, 0);
    // A "**" also matches no part: its position leads on to the next one.
    auto close = [&](std::vector<char>& at) {
        for (std::size_t p = 0; p < count; ++p)
            if (at[p] && pattern[p] == "**") at[p + 1] = 1;
    };
    reached[0] = 1;
    close(reached);
    for (const std::string_view part : path) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t p = 0; p < count; ++p) {
            if (!reached[p]) continue;
            if (pattern[p] == "**") {
                next[p] = 1;  // takes this part and maybe more
                any = true;
            } else if (PartMatches(pattern[p], part)) {
                next[p + 1] = 1;
                any = true;
            }
        }
        if (!any) return false;
        close(next);
        reached.swap(next);
    }
    return reached[count] != 0;
}

}  // namespace

PathGlob::PathGlob(std::string_view pattern) {
    std::string text(pattern);
    for (char& c : text)
        if (c == '\\') c = '/';
    while (text.size() > 1 && text.back() == '/') {
        foldersOnly_ = true;
        text.pop_back();
    }
    if (text.empty()) return;  // matches nothing
    // Tested after trailing slashes are gone, so "build/" counts as unanchored and matches a
    // folder of that name at any depth, while "/build" matches only at the top.
    const bool anchored = text.find('/') != std::string::npos;
    if (!anchored) parts_.emplace_back("**");
    for (std::string_view part : SplitParts(text)) {
        // "***" and the like are "**" too.
        if (part.find_first_not_of('*') == part.npos && part.size() > 2) part = "**";
        // Adjacent "**" parts mean the same as one, and each extra would add another level of
        // recursive tries.
        if (part == "**" && !parts_.empty() && parts_.back() == "**") continue;
        parts_.emplace_back(part);
    }
}

bool PathGlob::Matches(std::string_view path, bool folder) const {
    if (foldersOnly_ && !folder) return false;
    return PartsMatch(parts_, SplitParts(path));
}

bool PathFilter::Excluded(std::string_view path, bool folder) const {
    for (const PathGlob& glob : exclude)
        if (glob.Matches(path, folder)) return true;
    return false;
}

// An empty list includes nothing, and excludes are not consulted here.
bool PathFilter::Included(std::string_view path, bool folder) const {
    for (const PathGlob& glob : include)
        if (glob.Matches(path, folder)) return true;
    return false;
}

}  // namespace Halvo::Detection
