// Registry keys and values of a test machine root, written in the layout the
// platform layer reads: a key is a folder under <root>/registry/<hive>/, a
// value is a file in it (REG_DWORD as "dword:XXXXXXXX", REG_SZ as UTF-8),
// replaced atomically by writing a temporary file and renaming it.
#ifndef HALVO_TESTS_SUPPORT_REGISTRY_FILES_H_
#define HALVO_TESTS_SUPPORT_REGISTRY_FILES_H_

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace Halvo::Testing {

// Creates the key (with its parents) under the current machine root; returns
// its folder. `subkey` uses "\" separators.
std::filesystem::path MakeRegistryKey(std::string_view hive, std::string_view subkey);
void WriteRegistryDword(std::string_view hive, std::string_view subkey, std::string_view name,
                        std::uint32_t value);
void WriteRegistryString(std::string_view hive, std::string_view subkey, std::string_view name,
                         std::string_view value);

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_REGISTRY_FILES_H_
