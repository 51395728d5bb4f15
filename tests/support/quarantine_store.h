// Editing a quarantine store's records as the store would sign them, for
// tests that age an item or forge one.
#ifndef HALVO_TESTS_SUPPORT_QUARANTINE_STORE_H_
#define HALVO_TESTS_SUPPORT_QUARANTINE_STORE_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protection/quarantine_container.h"

namespace Halvo::Testing {

// The names in a quarantine folder without the store's own files (its
// marker and lock).
inline std::vector<std::string> StoreItemNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name != ".halvo-quarantine" && name != ".lock") names.push_back(name);
    }
    return names;
}

inline std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `record` as item record `path` of the store in `folder`, signed
// with the store's key as the store signs its records.
inline void WriteSignedRecord(const std::filesystem::path& folder, const std::filesystem::path& path,
                              nlohmann::json record) {
    const auto marker = nlohmann::json::parse(ReadWhole(folder / ".halvo-quarantine"));
    Platform::AesKey key{};
    Protection::KeyFromHex(marker.at("key").get<std::string>(), key);
    record.erase("check");
    record["check"] = Protection::KeyedCheck(key, "record", record.dump());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << record.dump();
}

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_QUARANTINE_STORE_H_
