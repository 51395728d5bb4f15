/*
 * Tries the patterns one by one, so the lowest index wins.
 */
#include "detection/linear_match.h"

namespace Halvo::Detection {

std::optional<std::uint32_t> FindFirstLinear(const std::vector<std::string_view>& patterns,
                                             std::string_view content) {
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string_view p = patterns[i];
        // An empty pattern would be found in any content, so it is passed over.
        if (!p.empty() && p.size() <= content.size() && content.find(p) != std::string_view::npos)
            return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

}  // namespace Halvo::Detection
