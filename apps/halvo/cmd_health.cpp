// halvo health
#include <cstring>
#include <iostream>

#include "cli.h"

namespace HalvoCli {
namespace {

int RunHealth() {
    if (!StartEngine()) return kExitError;
    SystemHealthC health;
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    HalvoEngine_Shutdown();
    // The engine started here has run no scan yet.
    std::cout << "Score: " << health.score << "\n"
              << "Realtime protection: " << (health.realtimeActive ? "on" : "off") << "\n"
              << "Database version: " << ToUtf8(health.dbVersion) << "\n"
              << "Last scan: never\n"
              << "Threats detected: " << health.threatsDetected << "\n"
              << "Quarantined items: " << health.quarantinedItems << "\n";
    return kExitClean;
}

}  // namespace

void AddHealthCommands(CLI::App& app, int& exitCode) {
    CLI::App* health = app.add_subcommand("health", "Show the engine's health summary");
    health->callback([&exitCode] { exitCode = RunHealth(); });
}

}  // namespace HalvoCli
