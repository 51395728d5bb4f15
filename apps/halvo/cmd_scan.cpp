// halvo scan
#include <cstring>
#include <filesystem>
#include <iostream>

#include "cli.h"

namespace HalvoCli {
namespace {

int RunScan(const std::string& path) {
    if (!StartEngine()) return kExitError;
    ScanResultC result;
    std::memset(&result, 0, sizeof result);
    const std::u16string wide = ToUtf16(path);
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(path, ec);
    if (folder)
        HalvoEngine_ScanDirectory(wide.c_str(), &result, nullptr);
    else
        HalvoEngine_ScanFile(wide.c_str(), &result, nullptr);
    HalvoEngine_Shutdown();

    if (!result.success) {
        std::cerr << "halvo: " << path << ": cannot be scanned (missing, unreadable or empty)\n";
        return kExitError;
    }
    if (!folder && result.infected) std::cout << path << ": " << result.virusName << "\n";
    std::cout << "Files scanned: " << result.filesScanned << "\n"
              << "Threats found: " << result.threatsFound << "\n"
              << "Time: " << result.duration << " ms\n";
    return result.threatsFound > 0 || result.infected ? kExitThreats : kExitClean;
}

}  // namespace

void AddScanCommands(CLI::App& app, int& exitCode) {
    auto path = std::make_shared<std::string>();
    CLI::App* scan = app.add_subcommand("scan", "Scan a file or a folder (with its subfolders)");
    scan->add_option("PATH", *path, "File or folder to scan")->required();
    scan->callback([path, &exitCode] { exitCode = RunScan(*path); });
}

}  // namespace HalvoCli
