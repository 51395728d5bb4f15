#include "core/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/pipe_protocol.h"
#include "core/engine.h"
#include "platform/text.h"

namespace Halvo::Core {
namespace {

using nlohmann::json;

json Failure(const char* error) { return {{"error", error}, {"success", false}}; }

// Seconds since 1970 UTC (ticks truncated) as local "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(Core::TimePoint time) {
    return Common::LastScanText(time.time_since_epoch().count() / 10'000'000);
}

json Scan(Core::Engine& engine, const json& params) {
    if (!params.is_object() || !params.contains("path")) return Failure("Missing path parameter");
    // The parser admits only valid UTF-8, so the decoding cannot fail.
    const std::u16string path = Platform::Utf8ToUtf16(params.at("path").get<std::string>());
    // An engine without signatures would call every file clean: the request
    // fails instead, saying why.
    if (const auto missing = engine.MissingSignatures())
        return {{"error", std::string(Common::kNoSignaturesError) + ": " + *missing}, {"success", false}};
    const Detection::ScanResult result = engine.ScanFile(path);
    return {{"success", result.success},
            {"infected", result.infected},
            {"virusName", result.virusName},
            {"filesScanned", static_cast<std::uint64_t>(result.filesScanned)},
            {"threatsFound", static_cast<std::uint64_t>(result.threatsFound)},
            {"duration", static_cast<std::int64_t>(result.duration)}};
}

json Health(Core::Engine& engine) {
    const Core::HealthRecord health = engine.GetSystemHealth();
    json answer = {{"success", true},
                   {"score", static_cast<std::int64_t>(health.score)},
                   {"realtimeActive", health.realtimeActive},
                   {"dbVersion", health.dbVersion},
                   {"lastScan", LocalTimeText(health.lastScan)},
                   {"threatsDetected", health.threatsDetected}};
    // Only an engine with something to warn of answers more than the six
    // members.
    if (const std::vector<std::string> warnings = engine.Warnings(); !warnings.empty())
        answer["warnings"] = warnings;
    return answer;
}

json Optimize(Core::Engine& engine) {
    const Optimizer::OptimizationResult result = engine.OptimizeSystem();
    return {{"success", result.success},
            {"tempFilesDeleted", static_cast<std::uint64_t>(result.tempFilesDeleted)},
            {"spaceFreed", static_cast<std::uint64_t>(result.spaceFreed)},
            {"servicesOptimized", static_cast<std::uint64_t>(result.servicesOptimized)},
            {"duration", static_cast<std::int64_t>(result.duration)}};
}

}  // namespace

json ProcessCommand(Core::Engine& engine, const json& request) {
    if (!request.is_object() || !request.contains("command")) return Failure("Missing command");
    const std::string command = request.at("command").get<std::string>();
    const json params = request.contains("params") ? request.at("params") : json::object();

    if (command == "scan") return Scan(engine, params);
    if (command == "getHealth") return Health(engine);
    if (command == "startRealtime") return {{"success", engine.StartRealtimeProtection()}};
    if (command == "stopRealtime") return {{"success", engine.StopRealtimeProtection()}};
    if (command == "optimize") return Optimize(engine);
    if (command == "quarantine") return Failure("Not implemented");
    if (command == "getQuarantineList") return {{"items", json::array()}, {"success", true}};
    if (command == "restore") return Failure("Not implemented");
    if (command == "updateDatabase") return {{"success", engine.UpdateDatabase()}};
    return Failure("Unknown command");
}

}  // namespace Halvo::Core
