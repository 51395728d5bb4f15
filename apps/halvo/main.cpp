// halvo: the command-line host of the engine. It uses only the public C
// interface, as any other host would.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "halvo/halvo_engine.h"

namespace {

constexpr int kExitClean = 0;
constexpr int kExitThreats = 1;
constexpr int kExitError = 2;

std::u16string ToUtf16(const std::string& utf8) {
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            cp = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F), len = 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
            cp = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F), len = 3;
        } else if ((c & 0xF8) == 0xF0 && i + 3 < utf8.size()) {
            cp = ((c & 0x07) << 18) | ((utf8[i + 1] & 0x3F) << 12) | ((utf8[i + 2] & 0x3F) << 6) |
                 (utf8[i + 3] & 0x3F),
            len = 4;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string Narrow(const halvo_char16_t* text) {
    std::string out;
    for (; *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
    return out;
}

int RunScan(const std::string& path) {
    if (!HalvoEngine_Initialize()) {
        std::cerr << "halvo: the engine could not start (see halvo.log)\n";
        return kExitError;
    }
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
    if (!folder && result.infected)
        std::cout << path << ": " << result.virusName << "\n";
    std::cout << "Files scanned: " << result.filesScanned << "\n"
              << "Threats found: " << result.threatsFound << "\n"
              << "Time: " << result.duration << " ms\n";
    return result.threatsFound > 0 || result.infected ? kExitThreats : kExitClean;
}

int RunHealth() {
    if (!HalvoEngine_Initialize()) {
        std::cerr << "halvo: the engine could not start (see halvo.log)\n";
        return kExitError;
    }
    SystemHealthC health;
    std::memset(&health, 0, sizeof health);
    HalvoEngine_GetSystemHealth(&health);
    HalvoEngine_Shutdown();
    std::cout << "Score: " << health.score << "\n"
              << "Realtime protection: " << (health.realtimeActive ? "on" : "off") << "\n"
              << "Database version: " << Narrow(health.dbVersion) << "\n"
              << "Threats detected: " << health.threatsDetected << "\n"
              << "Quarantined items: " << health.quarantinedItems << "\n";
    return kExitClean;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"halvo: signature-based malware scanner"};
    app.require_subcommand(1);

    std::string scanPath;
    CLI::App* scan = app.add_subcommand("scan", "Scan a file or a folder (with its subfolders)");
    scan->add_option("PATH", scanPath, "File or folder to scan")->required();

    CLI::App* health = app.add_subcommand("health", "Show the engine's health summary");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help goes to stdout with status 0; usage errors to stderr with 2.
        const int code = app.exit(e);
        return code == 0 ? kExitClean : kExitError;
    }
    if (*scan) return RunScan(scanPath);
    if (*health) return RunHealth();
    return kExitError;
}
