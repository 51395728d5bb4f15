#include "optimizer/wildcard.h"

namespace Halvo::Optimizer {
namespace {

char16_t FoldCase(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

}  // namespace

bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name) {
    // Windows treats "*.*" as "*": the dot need not be there.
    if (pattern == u"*.*") pattern = u"*";
    // Greedy match that backtracks only to the last star: linear in practice,
    // O(pattern x name) at worst.
    size_t p = 0, n = 0;
    size_t starP = std::u16string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && FoldCase(pattern[p]) == FoldCase(name[n])) {
            ++p;
            ++n;
        } else if (starP != std::u16string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

}  // namespace Halvo::Optimizer
