// halvo scan
#include <cstring>
#include <iostream>

#include "cli.h"

namespace HalvoCli {
namespace {

void PrintThreat(const halvo_char16_t* path, const char* virusName, int32_t severity, void*) {
    std::cout << ToUtf8(path) << ": " << virusName << " (severity " << severity << ")\n";
}

int RunScan(const std::string& path) {
    if (!StartEngine()) return kExitError;
    ScanResultC result;
    std::memset(&result, 0, sizeof result);
    const std::u16string wide = ToUtf16(path);
    HalvoEngine_ScanPath(wide.c_str(), &result, nullptr, PrintThreat, nullptr);
    HalvoEngine_Shutdown();

    if (!result.success) {
        std::cerr << "halvo: " << path << ": cannot be scanned (missing, unreadable or empty)\n";
        return kExitError;
    }
    std::cout << "Files scanned: " << result.filesScanned << "\n"
              << "Threats found: " << result.threatsFound << "\n"
              << "Time: " << result.duration << " ms\n";
    return result.threatsFound > 0 || result.infected ? kExitThreats : kExitClean;
}

}  // namespace

void AddScanCommands(CLI::App& app, int& exitCode) {
    auto path = std::make_shared<std::string>();
    CLI::App* scan = app.add_subcommand("scan", "Scan a file or a folder (with its subfolders)");
    scan->add_option("PATH", *path, "File or folder to scan (native, or C:\\... in the machine root)")
        ->required();
    scan->callback([path, &exitCode] { exitCode = RunScan(*path); });
}

}  // namespace HalvoCli
