// Shared pieces of the halvo command: exit codes, text helpers, and the
// registration functions of each command group.
#ifndef HALVO_APPS_HALVO_CLI_H_
#define HALVO_APPS_HALVO_CLI_H_

#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "halvo/halvo_engine.h"

namespace HalvoCli {

// Exit statuses, as scanners conventionally use them.
constexpr int kExitClean = 0;
constexpr int kExitThreats = 1;
constexpr int kExitError = 2;

// The engine's command pipe.
inline constexpr std::u16string_view kPipeName = u"\\\\.\\pipe\\HalvoEngine";

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string ToUtf16(const std::string& utf8);
// NUL-terminated UTF-16 to UTF-8.
std::string ToUtf8(const halvo_char16_t* text);

// Starts the engine or prints why not; false on failure. Installs the starter
// signature database first when the machine has no virus.db.
bool StartEngine();
void InstallStarterDatabaseIfMissing();

// Each adds its subcommands to `app`; the callbacks store their exit status
// in `exitCode`.
void AddScanCommands(CLI::App& app, int& exitCode);
void AddHealthCommands(CLI::App& app, int& exitCode);
void AddServeCommands(CLI::App& app, int& exitCode);
void AddCallCommands(CLI::App& app, int& exitCode);
void AddDatabaseCommands(CLI::App& app, int& exitCode);
void AddUpdateCommands(CLI::App& app, int& exitCode);

}  // namespace HalvoCli

#endif  // HALVO_APPS_HALVO_CLI_H_
