// The quarantine folder and the list of quarantined items.
#ifndef HALVO_PROTECTION_QUARANTINE_MANAGER_H_
#define HALVO_PROTECTION_QUARANTINE_MANAGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "infra/config.h"

namespace Halvo::Protection {

// A quarantined item. Nothing creates one yet; the fields are reserved.
struct QuarantineEntry {
    std::string threatName;
    std::u16string originalPath;
    std::u16string quarantinePath;
    std::string detectionMethod;
    std::int32_t severity = 0;
    std::uint64_t quarantineTime = 0;
    std::uint64_t fileSize = 0;
};

// Prepares the quarantine folder and keeps the (always empty) list. Every
// method takes `mutex_`; any thread may call them.
class QuarantineManager {
public:
    QuarantineManager() = default;
    ~QuarantineManager();
    QuarantineManager(const QuarantineManager&) = delete;
    QuarantineManager& operator=(const QuarantineManager&) = delete;

    // Creates the settings' folder with its parents. False when it cannot be
    // created (empty or unresolvable path, access denied). After a success
    // further calls return true and ignore their settings.
    bool Initialize(const Infra::QuarantineSettings& settings);

    // A copy of the list.
    std::vector<QuarantineEntry> GetEntries();

    std::u16string QuarantinePath();

private:
    std::u16string quarantinePath_;
    std::vector<QuarantineEntry> entries_;
    std::mutex mutex_;
    bool initialized_ = false;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_QUARANTINE_MANAGER_H_
