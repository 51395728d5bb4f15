// halvo update: reloads virus.db into the running engine (`halvo serve`)
// when one answers on the command pipe, else checks and loads it in an engine
// started for this command.
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "platform/pipe_client.h"

namespace HalvoCli {
namespace {

// The result of either path, the running server or an own engine, so that RunUpdate can report
// both with the same code.
struct Outcome {
    bool updated = false;
    std::string before;  // the version in use before the update
    std::string version;
    // What the update fetched, from where (own engine only).
    std::string fetched;
    // Why the engine holds no signatures after the update; empty while it
    // holds some.
    std::string noSignatures;
};

// Keeps a warning only if it starts with the no-signatures text; a later match replaces an earlier
// one. The context must point to a std::string. Exceptions are swallowed because one leaving a
// noexcept function would end the program.
void NoteWarning(const char* text, void* context) noexcept {
    try {
        if (std::string_view(text).starts_with(HALVO_NO_SIGNATURES_TEXT)) *static_cast<std::string*>(context) = text;
    } catch (const std::exception&) {
    }
}

// One request to a running server; nullopt when none answers.
std::optional<nlohmann::json> Ask(const char* request) {
    // Each request opens its own connection, so the calls in UpdateServer share no pipe state.
    Halvo::Platform::MessagePipeClient client;
    if (client.Connect(kPipeName)) return std::nullopt;
    if (client.Send(request)) return std::nullopt;
    std::string answer;
    // A reload of a large database takes a few seconds.
    if (client.Receive(answer, std::chrono::seconds(60))) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so a garbled answer counts as no answer.
    auto json = nlohmann::json::parse(answer, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

// Unlike NoteWarning, stores whatever text it is given; the context must again be a std::string.
void NoteText(const char* text, void* context) noexcept {
    try {
        *static_cast<std::string*>(context) = text;
    } catch (const std::exception&) {
    }
}

// Asks for the version, the update, then the version again. Only a missing answer to the update
// itself gives nullopt; a failed health request merely leaves its fields empty.
std::optional<Outcome> UpdateServer() {
    std::string before;
    if (const auto health = Ask(R"({"command":"getHealth"})"); health && health->contains("dbVersion") &&
                                                                   (*health)["dbVersion"].is_string())
        before = (*health)["dbVersion"].get<std::string>();
    const auto answer = Ask(R"({"command":"updateDatabase"})");
    if (!answer) return std::nullopt;
    Outcome outcome;
    outcome.before = before;
    // An answer without a success key counts as a failed update, but still as a server that
    // answered, so no own engine is started.
    outcome.updated = answer->value("success", false) == true;
    if (const auto health = Ask(R"({"command":"getHealth"})"); health && health->contains("dbVersion") &&
                                                                   (*health)["dbVersion"].is_string()) {
        outcome.version = (*health)["dbVersion"].get<std::string>();
        // The server's warnings pass through the same filter as those of an own engine; entries
        // that are not strings are skipped.
        if (const auto warnings = health->find("warnings"); warnings != health->end() && warnings->is_array())
            for (const auto& w : *warnings)
                if (w.is_string()) NoteWarning(w.get_ref<const std::string&>().c_str(), &outcome.noSignatures);
    }
    return outcome;
}

// Runs the update in an engine that lives only for this call. Nullopt means the engine did not
// start, and StartEngine has then already put the reason in the report.
std::optional<Outcome> UpdateOwnEngine(Report& report) {
    if (!StartEngine(&report)) return std::nullopt;
    Outcome outcome;
    SystemHealthC health;
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    outcome.before = ToUtf8(health.dbVersion);
    outcome.updated = HalvoEngine_UpdateDatabase();
    HalvoEngine_GetLastUpdate(NoteText, &outcome.fetched);
    // Cleared again so that nothing from the first reading can pass for the state after the
    // update.
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    // Warnings and health are both read before the shutdown, while the engine still holds the
    // database just loaded.
    HalvoEngine_GetWarnings(NoteWarning, &outcome.noSignatures);
    HalvoEngine_Shutdown();
    outcome.version = ToUtf8(health.dbVersion);
    return outcome;
}

int RunUpdate() {
    Report report("update");
    std::optional<Outcome> outcome = UpdateServer();
    // Must be taken before the fallback fills outcome, as afterwards both paths look alike.
    const bool server = outcome.has_value();
    if (!outcome) outcome = UpdateOwnEngine(report);
    if (!outcome) return report.Finish(kExitError);
    const bool updated = outcome->updated;
    const std::string version = outcome->version;
    // These fields are set before the failure checks, so the JSON document carries them for a
    // failed update too.
    report.Doc()["updated"] = updated;
    report.Doc()["dbVersion"] = version;
    report.Doc()["dbVersionBefore"] = outcome->before;
    report.Doc()["fetched"] = server ? "the running service updated as its settings say; its log says "
                                       "what it fetched"
                                     : outcome->fetched;
    // Which of the two happened: a reload of the serving engine, or only a
    // check that the file loads.
    const char* action = server ? "reloaded the running service" : "checked the file; no service running";
    report.Doc()["action"] = action;
    if (!updated) {
        // For a server, fetched stays empty and the parentheses are dropped: "the database update
        // failed; the signatures loaded before ...".
        report.Error("", "the database update failed" +
                             (outcome->fetched.empty() ? std::string() : " (" + outcome->fetched + ")") +
                             "; the signatures loaded before (version " + version + ") stay in use. The reason is in " +
                             LogFileText());
        return report.Finish(kExitError);
    }
    // Reached only when the update itself succeeded; a load that leaves no signatures still ends
    // with the error status.
    if (!outcome->noSignatures.empty()) {
        // The file loaded, but a database without signatures detects nothing.
        report.Error("", "the database loaded, but " + outcome->noSignatures);
        return report.Finish(kExitError);
    }
    if (!Output().json && !Output().quiet) {
        if (!outcome->fetched.empty()) std::cout << "Signature update: " << Printable(outcome->fetched) << "\n";
        // The old version is added only if it differs. An own engine going from 1.0.0 to 1.0.1
        // prints "Virus database loads: version 1.0.1 (checked the file; no service running;
        // version 1.0.0 before)".
        std::cout << (server ? "Virus database updated: version " : "Virus database loads: version ") << version
                  << " (" << action
                  << (outcome->before != version ? "; version " + outcome->before + " before" : std::string())
                  << ")\n";
    }
    return report.Finish(kExitClean);
}

}  // namespace

void AddUpdateCommands(CLI::App& app, int& exitCode) {
    CLI::App* update = app.add_subcommand(
        "update",
        "Fetch signed databases from the update server (when one is set with a trusted key) and reload "
        "C:\\ProgramData\\Halvo\\Database\\virus.db into the running halvo serve, or check that it "
        "loads when none runs");
    update->footer(
        "Says which happened: \"reloaded the running service\" or \"checked the file;\n"
        "no service running\", and what was fetched from where. JSON keys: updated,\n"
        "dbVersion (the version in use afterwards), dbVersionBefore, action (that\n"
        "text), fetched.");
    AddOutputFlags(*update, true);
    // Runs during the parse; main returns the value stored here once the parse is over.
    update->callback([&exitCode] { exitCode = RunUpdate(); });
}

}  // namespace HalvoCli
