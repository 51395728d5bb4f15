// halvo health: the health summary of the running engine (`halvo serve`)
// when one answers on the command pipe, else of an engine started for this
// command.
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "common/pipe_protocol.h"
#include "platform/pipe_client.h"

namespace HalvoCli {
namespace {

// Builds the health summary from one of two sources and shows it as JSON or as text lines.
// AskServer asks a running server over the command pipe; only when that gives nothing does
// AskOwnEngine start an engine in this process, read it and shut it down. Both fill the same
// Health record, so RunHealth prints without caring where the answer came from. An empty optional
// is how either source says it has no answer, and the command fails only when both are empty.
struct Health {
    long long score = 0;
    bool realtimeActive = false;
    std::string dbVersion;
    std::string lastScan;  // local time, or "never"
    unsigned long long threatsDetected = 0;
    std::optional<unsigned long long> quarantinedItems;  // not carried by the pipe
    std::string source;
    bool server = true;  // the answer came from a running halvo serve
    // What makes the engine's answers less than they seem (no signatures,
    // real-time protection watching nothing).
    std::vector<std::string> warnings;
    // The folders running real-time protection watches.
    std::vector<std::string> watchedFolders;
};

// Handed to HalvoEngine_GetWarnings, with the vector to fill as its context. Being noexcept, it
// would end the process if an exception left it, so a text that cannot be stored is dropped and
// the others are kept.
void CollectWarning(const char* text, void* context) noexcept {
    try {
        static_cast<std::vector<std::string>*>(context)->emplace_back(text);
    } catch (const std::exception&) {
    }
}

// The answer of a running server, or nullopt when none answers.
std::optional<Health> AskServer() {
    Halvo::Platform::MessagePipeClient client;
    // Bounded like the answer: a server too busy to take the connection
    // counts as none.
    if (client.Connect(kPipeName, std::chrono::seconds(10))) return std::nullopt;
    // The client's calls give a value that tests true on failure, so a true result here means
    // there is no answer to wait for.
    if (client.Send(R"({"command":"getHealth"})")) return std::nullopt;
    std::string answer;
    if (client.Receive(answer, std::chrono::seconds(10))) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value. That is not an object,
    // so the next line turns it into "no server". The object test has to come first, because
    // value() throws on anything else.
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    if (!json.is_object() || json.value("success", false) != true) return std::nullopt;
    try {
        Health h;
        // at() throws when a key is missing and get() when its type does not fit. Either one lands
        // in the catch below, so an incomplete answer counts as none and RunHealth goes on to its
        // own engine.
        h.score = json.at("score").get<long long>();
        h.realtimeActive = json.at("realtimeActive").get<bool>();
        h.dbVersion = json.at("dbVersion").get<std::string>();
        h.lastScan = json.at("lastScan").get<std::string>();
        // RunHealth compares with exactly "never" to write null in the JSON, so the server's own
        // wording is brought to that one form here.
        if (Halvo::Common::IsNeverScannedText(h.lastScan)) h.lastScan = "never";
        h.threatsDetected = json.at("threatsDetected").get<unsigned long long>();
        // These two lists may be absent from an answer; the record then keeps its empty lists and
        // the rest still counts.
        if (json.contains("warnings")) h.warnings = json.at("warnings").get<std::vector<std::string>>();
        if (json.contains("watchedFolders"))
            h.watchedFolders = json.at("watchedFolders").get<std::vector<std::string>>();
        h.source = "halvo serve on " + ToUtf8(kPipeName.data());
        return h;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<Health> AskOwnEngine(Report& report) {
    if (!StartEngine(&report)) return std::nullopt;
    SystemHealthC record;
    // Zeroed first, so a field the call leaves alone reads as 0 or false.
    std::memset(&record, 0, sizeof record);
    HalvoEngine_GetSystemHealth(&record);
    Health h;
    // Has to run before the shutdown below, while there is still an engine to ask.
    HalvoEngine_GetWarnings(CollectWarning, &h.warnings);
    HalvoEngine_Shutdown();
    h.score = record.score;
    h.realtimeActive = record.realtimeActive;
    h.dbVersion = ToUtf8(record.dbVersion);
    h.lastScan = "never";  // this engine has only just started
    h.threatsDetected = record.threatsDetected;
    h.quarantinedItems = record.quarantinedItems;
    h.source = "started for this command (no halvo serve answered)";
    h.server = false;
    return h;
}

int RunHealth() {
    Report report("health");
    std::optional<Health> h = AskServer();
    if (!h) h = AskOwnEngine(report);
    if (!h) return report.Finish(kExitError);
    nlohmann::json& doc = report.Doc();
    doc["server"] = h->server;
    doc["score"] = h->score;
    doc["realtimeActive"] = h->realtimeActive;
    doc["dbVersion"] = h->dbVersion;
    // A default-made json value is null, which tells a script "never" without a text to compare.
    doc["lastScan"] = h->lastScan == "never" ? nlohmann::json() : nlohmann::json(h->lastScan);
    doc["threatsDetected"] = h->threatsDetected;
    doc["quarantinedItems"] =
        h->quarantinedItems ? nlohmann::json(*h->quarantinedItems) : nlohmann::json();
    doc["warnings"] = h->warnings;
    doc["watchedFolders"] = h->watchedFolders;
    if (!Output().json) {
        std::cout << "Engine: " << h->source << "\n"
                  << "Score: " << h->score << "\n"
                  << "Realtime protection: " << (h->realtimeActive ? "on" : "off") << "\n"
                  << "Database version: " << h->dbVersion << "\n"
                  << "Last scan: " << h->lastScan << "\n"
                  << "Threats detected: " << h->threatsDetected << "\n";
        if (h->quarantinedItems) std::cout << "Quarantined items: " << *h->quarantinedItems << "\n";
        for (const std::string& folder : h->watchedFolders) std::cout << "Watched folder: " << Printable(folder) << "\n";
        for (const std::string& warning : h->warnings) std::cout << "Warning: " << Printable(warning) << "\n";
    }
    // Warnings, a low score or protection being off do not change the exit status: once either
    // source has answered, the command ends as clean.
    return report.Finish(kExitClean);
}

}  // namespace

void AddHealthCommands(CLI::App& app, int& exitCode) {
    CLI::App* health = app.add_subcommand("health", "Show the engine's health summary");
    health->footer(
        "Asks a running `halvo serve` when one answers; otherwise starts the\n"
        "engine for this command.\n"
        "Ends with a Warning line for each condition that makes the engine's\n"
        "answers less than they seem: no signatures loaded, real-time protection\n"
        "watching none of its folders.\n"
        "JSON keys: server, score, realtimeActive, dbVersion, lastScan (null:\n"
        "never), threatsDetected, quarantinedItems (null when asked of a server),\n"
        "warnings (list of texts), watchedFolders (the folders running real-time\n"
        "protection watches).");
    AddOutputFlags(*health, false);
    health->callback([&exitCode] { exitCode = RunHealth(); });
}

}  // namespace HalvoCli
