/*
 * Lays out registry keys as folders and values as files for the tests. Both writers first create
 * the key through MakeRegistryKey and then pass the finished text to WriteValueFile, which needs
 * that folder to exist.
 */
#include "support/registry_files.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/linux/machine.h"
#include "platform/paths.h"

namespace Halvo::Testing {
namespace {

void WriteValueFile(const std::filesystem::path& key, std::string_view name, std::string_view content) {
    const auto target = key / std::string(name);
    // In the same folder as the target, so the rename stays within one file system.
    const auto temp = key / ("." + std::string(name) + ".tmp");
    {
        // The inner scope closes the stream, so the content is written out before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::rename(temp, target);
}

}  // namespace

std::filesystem::path MakeRegistryKey(std::string_view hive, std::string_view subkey) {
    std::filesystem::path folder = Platform::RegistryFolder(hive);
    std::string part;
    // The added separator flushes the last part; empty parts from doubled or leading separators
    // are skipped.
    for (char c : std::string(subkey) + "\\") {
        if (c != '\\') {
            part.push_back(c);
        } else if (!part.empty()) {
            folder /= part;
            part.clear();
        }
    }
    std::filesystem::create_directories(folder);
    return folder;
}

void WriteRegistryDword(std::string_view hive, std::string_view subkey, std::string_view name,
                        std::uint32_t value) {
    char text[32];
    // Zero-padded to eight digits: 26 becomes "dword:0000001a".
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    WriteValueFile(MakeRegistryKey(hive, subkey), name, text);
}

void WriteRegistryString(std::string_view hive, std::string_view subkey, std::string_view name,
                         std::string_view value) {
    WriteValueFile(MakeRegistryKey(hive, subkey), name, value);
}

}  // namespace Halvo::Testing
