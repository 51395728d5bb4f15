// The result of one optimisation run.
#ifndef HALVO_OPTIMIZER_OPTIMIZATION_RESULT_H_
#define HALVO_OPTIMIZER_OPTIMIZATION_RESULT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Halvo::Optimizer {

struct OptimizationResult {
    bool success = false;
    std::uint64_t tempFilesDeleted = 0;  // files removed by the cleaning phases
    std::uint64_t spaceFreed = 0;        // bytes they freed (same as spaceSaved)
    std::uint64_t spaceSaved = 0;        // bytes freed by the cleaning phases
    std::uint32_t itemsCleaned = 0;      // registry items and changed services
    std::uint32_t servicesOptimized = 0; // services whose start type changed
    std::int64_t duration = 0;           // milliseconds
    std::vector<std::string> messages;
};

}  // namespace Halvo::Optimizer

#endif  // HALVO_OPTIMIZER_OPTIMIZATION_RESULT_H_
