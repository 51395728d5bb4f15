// The engine's settings, config.json.
#ifndef HALVO_INFRA_CONFIG_H_
#define HALVO_INFRA_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Halvo::Infra {

struct QuarantineSettings {
    std::u16string quarantinePath;
    std::int32_t maxQuarantineSize = 0;
    std::int32_t autoDeleteDays = 0;
};

// What the scans open of containers (archives, compressed files, documents,
// mail): the scan section's scanArchives and archive limits. Sizes are in
// MiB in the file, bytes here; the time limit is in seconds in the file.
struct ArchiveSettings {
    bool scanArchives = true;
    std::uint64_t maxTotalBytes = 400ull << 20;   // archiveMaxTotalSize, MiB: decoded bytes of one file
    std::uint64_t maxMemberBytes = 100ull << 20;  // archiveMaxMemberSize, MiB: decoded bytes of one member
    std::uint32_t maxDepth = 16;                  // archiveMaxDepth: containers inside containers
    std::uint64_t maxMembers = 10000;             // archiveMaxMembers: members of one file
    std::uint64_t maxRatio = 1000;                // archiveMaxRatio: decoded : compressed; 0 none
    std::uint64_t timeLimitMs = 120000;           // archiveTimeLimit, seconds: per file; 0 none
};

// The update section: where signature updates come from and how often.
struct UpdateSettings {
    bool autoUpdate = true;
    double intervalHours = 24;  // between automatic updates
    std::string server;         // the publisher folder's address
    std::vector<std::string> trustedKeys;  // public key lines
    std::string caFile;         // certificates trusted besides the system's
    std::uint64_t maxDownloadBytes = std::uint64_t{512} << 20;  // per file
    std::int32_t timeoutSeconds = 300;                          // per file
    // The keys whose values could not be taken, and why ("update.caFile is
    // not a string"); their defaults stand in for them.
    std::vector<std::string> problems;
};

// The settings document: built-in defaults, or the file's content as it is
// (never merged, never written back). Only the quarantine section is read by
// the engine. `lock_` guards the document; all methods may be called from any
// thread.
class Config {
public:
    // Replaces the document with the built-in defaults. Always true.
    bool LoadDefaults();

    // Replaces the document with the first JSON value of the file. False when
    // the file cannot be opened or read, is a link, a FIFO or anything but a
    // regular file, holds more than kMaxFileBytes, or does not start with a
    // valid JSON value (the document may then be partly replaced; callers
    // load the defaults).
    bool Load(std::u16string_view path);
    static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

    // Reads the quarantine section. Missing keys take their defaults
    // ("C:\ProgramData\Halvo\Quarantine", 1024, 30); a document or section
    // that is not an object, or a value of the wrong type, ends the reading
    // and the record is returned as far as it was filled. Never throws.
    QuarantineSettings GetQuarantineSettings();

    // Reads the scan section's container settings. A missing key (or
    // section) takes its default; a value of the wrong type or out of range
    // takes its default too, and `problems` (when given) receives one line
    // per such value naming the key and the default used. Never throws.
    ArchiveSettings GetArchiveSettings(std::vector<std::string>* problems = nullptr);

    // Reads the update section; a value of the wrong type keeps its default
    // and is named in `problems`. Never throws.
    UpdateSettings GetUpdateSettings();

    // A copy of the document (for tests and tools).
    nlohmann::json Document();

    static nlohmann::json Defaults();

private:
    nlohmann::json document_;
    std::mutex lock_;
};

}  // namespace Halvo::Infra

#endif  // HALVO_INFRA_CONFIG_H_
