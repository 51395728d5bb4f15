// Windows file-name wildcards as the cleaners use them.
#ifndef HALVO_OPTIMIZER_WILDCARD_H_
#define HALVO_OPTIMIZER_WILDCARD_H_

#include <string_view>

namespace Halvo::Optimizer {

// True when `name` (a file name, not a path) matches `pattern`: "*" stands for
// any run of characters, none included; every other character matches itself
// ignoring ASCII case; "*.*" matches every name, with or without a dot.
bool MatchesWildcard(std::u16string_view pattern, std::u16string_view name);

}  // namespace Halvo::Optimizer

#endif  // HALVO_OPTIMIZER_WILDCARD_H_
