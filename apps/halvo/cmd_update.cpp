// halvo update
#include <cstring>
#include <iostream>

#include "cli.h"

namespace HalvoCli {
namespace {

int RunUpdate() {
    Report report("update");
    if (!StartEngine(&report)) return report.Finish(kExitError);
    const bool updated = HalvoEngine_UpdateDatabase();
    SystemHealthC health;
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    HalvoEngine_Shutdown();
    const std::string version = ToUtf8(health.dbVersion);
    report.Doc()["updated"] = updated;
    report.Doc()["dbVersion"] = version;
    if (!updated) {
        report.Error("", "the database update failed; the signatures loaded before (version " + version +
                             ") stay in use. The reason is in " + LogFileText());
        return report.Finish(kExitError);
    }
    if (!Output().json && !Output().quiet) std::cout << "Virus database updated: version " << version << "\n";
    return report.Finish(kExitClean);
}

}  // namespace

void AddUpdateCommands(CLI::App& app, int& exitCode) {
    CLI::App* update = app.add_subcommand(
        "update", "Reload the signature database (C:\\ProgramData\\Halvo\\Database\\virus.db)");
    update->footer("JSON keys: updated, dbVersion (the version in use afterwards).");
    AddOutputFlags(*update, true);
    update->callback([&exitCode] { exitCode = RunUpdate(); });
}

}  // namespace HalvoCli
