// halvo update
#include <cstring>
#include <iostream>

#include "cli.h"

namespace HalvoCli {
namespace {

int RunUpdate() {
    if (!StartEngine()) return kExitError;
    const bool updated = HalvoEngine_UpdateDatabase();
    SystemHealthC health;
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    HalvoEngine_Shutdown();
    if (!updated) {
        std::cerr << "halvo: the database update failed; the signatures loaded before stay in "
                     "use. The reason is in halvo.log (C:\\ProgramData\\Halvo\\Logs under the "
                     "machine root)\n";
        return kExitError;
    }
    std::cout << "Virus database updated: version " << ToUtf8(health.dbVersion) << "\n";
    return kExitClean;
}

}  // namespace

void AddUpdateCommands(CLI::App& app, int& exitCode) {
    CLI::App* update = app.add_subcommand(
        "update", "Reload the signature database (C:\\ProgramData\\Halvo\\Database\\virus.db)");
    update->callback([&exitCode] { exitCode = RunUpdate(); });
}

}  // namespace HalvoCli
