// Shared pieces of the halvo command: exit codes, text helpers, and the
// registration functions of each command group.
#ifndef HALVO_APPS_HALVO_CLI_H_
#define HALVO_APPS_HALVO_CLI_H_

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/pipe_protocol.h"
#include "halvo/halvo_engine.h"

namespace HalvoCli {

// Exit statuses, as scanners conventionally use them.
constexpr int kExitClean = 0;
constexpr int kExitThreats = 1;
constexpr int kExitError = 2;

// The engine's command pipe.
using Halvo::Common::kPipeName;

// How a command speaks: set by --json and --quiet before its callback runs.
struct OutputOptions {
    bool json = false;   // one JSON document on stdout instead of text
    bool quiet = false;  // only infections and errors
};
OutputOptions& Output();

// Adds --json to `command` (and --quiet when `quiet` is set), bound to
// Output().
void AddOutputFlags(CLI::App& command, bool quiet);

// What one command reports. Errors go to stderr at once, as
// "halvo: PATH: REASON", and are kept for the JSON document; Finish prints
// that document (with --json) and returns the exit status.
class Report {
public:
    explicit Report(std::string command);

    // The command's own members of the JSON document.
    nlohmann::json& Doc() { return doc_; }
    // `path` may be empty for an error that concerns no path.
    void Error(const std::string& path, const std::string& reason);
    bool HasErrors() const { return !errors_.empty(); }
    std::size_t ErrorCount() const { return errors_.size(); }
    // A remark for the user on stderr; not shown with --quiet.
    static void Note(const std::string& text);
    // With --json, prints {"command", "errors", "exitCode", ...Doc()} on
    // stdout. Returns `exitCode`.
    int Finish(int exitCode);

private:
    std::string command_;
    nlohmann::json doc_ = nlohmann::json::object();
    nlohmann::json errors_ = nlohmann::json::array();
};

// `text` fit for a terminal line: control characters (a file name may hold
// newlines or escape sequences) become '?'.
std::string Printable(std::string_view text);

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUtf16(const std::string& utf8);
// NUL-terminated UTF-16 to UTF-8.
std::string ToUtf8(const halvo_char16_t* text);

// Starts the engine or reports why not (into `report` when given, else on
// stderr); false on failure. Installs the starter signature database first
// when the machine has no virus.db.
bool StartEngine(Report* report = nullptr);
// The native path of halvo.log (its Windows path when that cannot be told).
std::string LogFileText();
void InstallStarterDatabaseIfMissing();

// Each adds its subcommands to `app`; the callbacks store their exit status
// in `exitCode`.
void AddScanCommands(CLI::App& app, int& exitCode);
void AddHealthCommands(CLI::App& app, int& exitCode);
void AddServeCommands(CLI::App& app, int& exitCode);
void AddServiceCommands(CLI::App& app, int& exitCode);
void AddCallCommands(CLI::App& app, int& exitCode);
void AddDatabaseCommands(CLI::App& app, int& exitCode);
// `db test` and `db hash`, under the `db` command.
void AddSignatureToolCommands(CLI::App& db, int& exitCode);
// keygen, sign and publish, below `db`.
void AddPublisherCommands(CLI::App& db, int& exitCode);
void AddUpdateCommands(CLI::App& app, int& exitCode);
void AddQuarantineCommands(CLI::App& app, int& exitCode);

// For `halvo scan --quarantine`: moves the infected file `path`, just
// reported, into the quarantine. Sets "quarantineId" of `threat` (its entry
// in the JSON document; null when the file could not be moved, which is an
// error of `report`).
void QuarantineReported(const halvo_char16_t* path, Report& report, nlohmann::json& threat);

}  // namespace HalvoCli

#endif  // HALVO_APPS_HALVO_CLI_H_
