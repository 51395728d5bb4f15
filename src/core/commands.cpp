#include "core/commands.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/pipe_protocol.h"
#include "core/engine.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Core {
namespace {

using nlohmann::json;

// The nested braces form a JSON object because each inner list is a pair that starts with a
// string; the library would build an array otherwise.
json Failure(const char* error) { return {{"error", error}, {"success", false}}; }

// Seconds since 1970 UTC (ticks truncated) as local "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(Core::TimePoint time) {
    // A second is 10,000,000 ticks; zero ticks give the text that IsNeverScannedText recognises.
    return Common::LastScanText(time.time_since_epoch().count() / 10'000'000);
}

json Scan(Core::Engine& engine, const json& params) {
    if (!params.is_object() || !params.contains("path")) return Failure("Missing path parameter");
    // The parser admits only valid UTF-8, so the decoding cannot fail.
    const std::u16string path = Platform::Utf8ToUtf16(params.at("path").get<std::string>());
    // An engine without signatures would call every file clean: the request
    // fails instead, saying why.
    if (const auto missing = engine.RefuseScanWithoutSignatures())
        return {{"error", std::string(Common::kNoSignaturesError) + ": " + *missing}, {"success", false}};
    const Detection::ScanResult result = engine.ScanFile(path);
    json answer = {{"success", result.success},
                   {"infected", result.infected},
                   {"virusName", result.virusName},
                   {"filesScanned", static_cast<std::uint64_t>(result.filesScanned)},
                   {"threatsFound", static_cast<std::uint64_t>(result.threatsFound)},
                   {"duration", static_cast<std::int64_t>(result.duration)}};
    // A scan that checked nothing says why, naming the path: a file that
    // cannot be read, a folder or a special file (which the command does not
    // take).
    if (!result.success && engine.IsInitialized()) {
        std::string why;
        if (!result.errors.empty()) {
            why = result.errors.front().reason;
        } else if (const auto native = Platform::ToNative(path)) {
            std::error_code ec;
            const auto type = std::filesystem::symlink_status(*native, ec).type();
            if (type == std::filesystem::file_type::directory)
                why = "is a folder (scan takes one file; halvo scan walks folders)";
            else if (!ec && type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular)
                why = "is not a regular file";
        }
        if (!why.empty()) answer["error"] = Platform::Utf16UnitsToUtf8(path) + ": " + why;
    }
    // Containers only: where inside the threat lies, and what could not be
    // examined whole.
    if (!result.member.empty()) answer["member"] = result.member;
    json partial = json::array();
    for (const Detection::PartialEntry& entry : result.partial)
        if (!entry.reason.empty()) partial.push_back({{"member", entry.member}, {"reason", entry.reason}});
    if (!partial.empty()) answer["partial"] = std::move(partial);
    return answer;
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
    // While real-time protection runs: the folders it watches.
    if (const auto folders = engine.RealtimeWatchedFolders(); !folders.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const std::u16string& folder : folders) list.push_back(Platform::Utf16ToUtf8(folder));
        answer["watchedFolders"] = std::move(list);
    }
    return answer;
}

json Optimize(Core::Engine& engine) {
    const Optimizer::OptimizationResult result = engine.OptimizeSystem();
    // Fixed-width casts keep the JSON number types independent of the engine's own count types.
    return {{"success", result.success},
            {"tempFilesDeleted", static_cast<std::uint64_t>(result.tempFilesDeleted)},
            {"spaceFreed", static_cast<std::uint64_t>(result.spaceFreed)},
            {"servicesOptimized", static_cast<std::uint64_t>(result.servicesOptimized)},
            {"duration", static_cast<std::int64_t>(result.duration)}};
}

// For failed outcomes only: "success" is fixed to false, so callers test outcome.success first.
json Outcome(const Protection::QuarantineOutcome& outcome) {
    return {{"error", outcome.error}, {"success", false}};
}

// The library's dump throws by default on a string that is not valid UTF-8, hence the conversion
// of the UTF-16 paths and the sanitizing of the threat name.
json Item(const Protection::QuarantineEntry& e) {
    return {{"id", e.id},
            {"originalPath", Platform::Utf16ToUtf8(e.originalPath)},
            {"nativePath", Platform::Utf16ToUtf8(e.nativePath)},
            {"threatName", Platform::SanitizeUtf8(e.threatName)},
            {"quarantineTime", e.quarantineTime},
            {"size", e.fileSize},
            {"sha256", e.sha256},
            {"mode", e.protection.mode},
            {"attributes", e.protection.attributes}};
}

json QuarantineList(Core::Engine& engine) {
    // Starting from json::array() makes an empty quarantine answer [] where a default json would
    // answer null.
    json items = json::array();
    for (const Protection::QuarantineEntry& e : engine.QuarantineItems()) items.push_back(Item(e));
    return {{"items", std::move(items)}, {"success", true}};
}

// A boolean member of `params`, false when absent; another type throws.
bool Flag(const json& params, const char* key) {
    // The presence test must come first, since at() throws for an absent key. A present 1 or null
    // is no boolean and throws too.
    return params.contains(key) && params.at(key).get<bool>();
}

json Quarantine(Core::Engine& engine, const json& params) {
    if (!params.is_object() || !params.contains("path")) return Failure("Not implemented");
    const std::u16string path = Platform::Utf8ToUtf16(params.at("path").get<std::string>());
    const Protection::QuarantineOutcome outcome = engine.QuarantineFile(path, Flag(params, "force"));
    if (!outcome.success) return Outcome(outcome);
    return {{"id", outcome.entry.id}, {"success", true}};
}

// The refusal of a request from a client that lacks the server's rights.
std::optional<json> RefuseLesserClient(const Ipc::ClientRights* client) {
    if (client == nullptr || !client->lacksServerRights) return std::nullopt;
    const auto shortfall = client->lacksServerRights();
    if (!shortfall) return std::nullopt;
    return json{{"error", "Refused: " + *shortfall}, {"success", false}};
}

// The folder that holds `path`, as the system names it.
std::optional<std::filesystem::path> NativeFolder(std::u16string_view path) {
    const auto native = Platform::ToNative(path);
    if (!native) return std::nullopt;
    return native->lexically_normal().parent_path();
}

// A restore to `destination` that leaves the item's own folder writes only
// where the client could write itself (`foreign` tells that it leaves it).
std::optional<json> RefuseForeignDestination(Core::Engine& engine, const Ipc::ClientRights* client,
                                             const std::string& id, const std::u16string& destination,
                                             bool overwrite, bool& foreign) {
    foreign = false;
    if (client == nullptr || !client->cannotWrite || destination.empty()) return std::nullopt;
    const auto target = Platform::ToNative(destination);
    if (!target) return std::nullopt;  // the restore itself refuses it
    for (const Protection::QuarantineEntry& e : engine.QuarantineItems()) {
        if (e.id != id) continue;
        const auto own = NativeFolder(e.originalPath);
        if (own && *own == target->lexically_normal().parent_path()) return std::nullopt;
        break;
    }
    foreign = true;
    if (const auto why = client->cannotWrite(*target, overwrite))
        return json{{"error", "Refused: " + *why}, {"success", false}};
    return std::nullopt;
}

json Restore(Core::Engine& engine, const json& params, const Ipc::ClientRights* client) {
    if (!params.is_object() || !params.contains("id")) return Failure("Not implemented");
    const std::string id = params.at("id").get<std::string>();
    const std::u16string destination =
        params.contains("destination") ? Platform::Utf8ToUtf16(params.at("destination").get<std::string>())
                                       : std::u16string();
    bool foreign = false;
    if (params.contains("destination") || Flag(params, "overwrite")) {
        if (auto refused = RefuseLesserClient(client)) return *refused;
        if (auto refused =
                RefuseForeignDestination(engine, client, id, destination, Flag(params, "overwrite"), foreign))
            return *refused;
    }
    // Elsewhere than its own folder the file is written as the client, so
    // that the system itself holds the write to the client's rights.
    Protection::ActingIdentity asClient;
    if (foreign && client->actAsClient) asClient = {client->actAsClient, client->actAsSelf};
    const Protection::QuarantineOutcome outcome =
        engine.RestoreQuarantined(id, destination, Flag(params, "overwrite"), foreign ? &asClient : nullptr);
    if (!outcome.success) return Outcome(outcome);
    return {{"path", Platform::Utf16ToUtf8(outcome.restoredPath)}, {"success", true}};
}

json DeleteQuarantined(Core::Engine& engine, const json& params) {
    if (!params.is_object() || !params.contains("id")) return Failure("Missing id parameter");
    const Protection::QuarantineOutcome outcome = engine.DeleteQuarantined(params.at("id").get<std::string>());
    if (!outcome.success) return Outcome(outcome);
    return {{"success", true}};
}

}  // namespace

json ProcessCommand(Core::Engine& engine, const json& request, const Ipc::ClientRights* client) {
    if (!request.is_object() || !request.contains("command")) return Failure("Missing command");
    const std::string command = request.at("command").get<std::string>();
    const json params = request.contains("params") ? request.at("params") : json::object();

    if (command == "scan") return Scan(engine, params);
    if (command == "getHealth") return Health(engine);
    if (command == "startRealtime") return {{"success", engine.StartRealtimeProtection()}};
    if (command == "stopRealtime") return {{"success", engine.StopRealtimeProtection()}};
    if (command == "getQuarantineList") return QuarantineList(engine);
    if (command == "restore") return Restore(engine, params, client);
    if (command != "optimize" && command != "quarantine" && command != "deleteQuarantined" &&
        command != "updateDatabase")
        return Failure("Unknown command");
    // These act with the server's rights on files or the system.
    if (auto refused = RefuseLesserClient(client)) return *refused;
    if (command == "optimize") return Optimize(engine);
    if (command == "quarantine") return Quarantine(engine, params);
    if (command == "deleteQuarantined") return DeleteQuarantined(engine, params);
    return {{"success", engine.UpdateDatabase()}};
}

}  // namespace Halvo::Core
