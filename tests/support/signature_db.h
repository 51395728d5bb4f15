// Building signature databases for tests.
#ifndef HALVO_TESTS_SUPPORT_SIGNATURE_DB_H_
#define HALVO_TESTS_SUPPORT_SIGNATURE_DB_H_

#include <string>
#include <utility>
#include <vector>

#include "common/signature_file.h"
#include "support/machine_root.h"

namespace Halvo::Testing {

// name, pattern
using Signatures = std::vector<std::pair<std::string, std::string>>;

// An enciphered virus.db holding `signatures` in order, under `version`
// ("X.Y.Z").
inline std::string MakeDatabase(const Signatures& signatures, const std::string& version = "1.2.3") {
    std::vector<Common::SignatureRecord> records;
    for (const auto& [name, pattern] : signatures) records.push_back({name, pattern, {}});
    return Common::EncipherDatabase(
        Common::SerializeDatabasePlaintext(*Common::ParseVersionText(version), records));
}

// Writes it where the engine loads it: C:\ProgramData\Halvo\Database\virus.db.
inline void InstallDatabase(const MachineRoot& root, const Signatures& signatures,
                            const std::string& version = "1.2.3") {
    root.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db", MakeDatabase(signatures, version));
}

// The EICAR anti-virus test file (kept as hex here so that this source is not
// itself taken for it).
inline std::string EicarTestFile() {
    const std::string hex =
        "58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d"
        "414e544956495255532d544553542d46494c452124482b482a";
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace Halvo::Testing

#endif  // HALVO_TESTS_SUPPORT_SIGNATURE_DB_H_
