// The optimisation run, as the engine starts, logs and records it.
#include <chrono>
#include <exception>
#include <string>

#include "core/engine.h"
#include "infra/logger.h"
#include "optimizer/system_optimizer.h"
#include "reporting/report_manager.h"

namespace Halvo::Core {

// Exceptions derived from std::exception do not reach the caller: they are logged and turned into
// success false. Before Initialize the untouched result is returned without a log line.
Optimizer::OptimizationResult Engine::OptimizeSystem() {
    Optimizer::OptimizationResult result;
    if (!initialized_ || !systemOptimizer_) return result;
    Log(Infra::kInfo, "Starting system optimization...");
    try {
        result = systemOptimizer_->RunOptimization();
        Log(Infra::kInfo, "System optimization completed successfully");
        Log(Infra::kInfo, "Space saved: " + std::to_string(result.spaceSaved) + " bytes");
        Log(Infra::kInfo, "Items cleaned: " + std::to_string(result.itemsCleaned));
        if (reportManager_) {
            Reporting::ReportEntry entry;
            // Whole seconds since the system clock's epoch; the fraction is cut off.
            entry.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            entry.type = "SystemOptimization";
            entry.message = "System optimization completed";
            entry.severity = "Info";
            // Details are stored as text, so a count of 12 becomes "12".
            entry.details["spaceSaved"] = std::to_string(result.spaceSaved);
            entry.details["itemsCleaned"] = std::to_string(result.itemsCleaned);
            reportManager_->AddReport(entry);
        }
    } catch (const std::exception& e) {
        // Also reached when adding the report throws after a finished run; the result then keeps
        // the run's figures, but success becomes false.
        Log(Infra::kError, std::string("System optimization failed: ") + e.what());
        result.success = false;
    }
    return result;
}

void Engine::SetOptimizationProgressCallback(
    std::function<void(std::int32_t, const std::u16string&)> callback) {
    // Without an optimiser the callback is dropped, not kept for one built later.
    if (systemOptimizer_) systemOptimizer_->SetProgressCallback(std::move(callback));
}

}  // namespace Halvo::Core
