// Signature-database update and version.
#include <chrono>
#include <exception>
#include <string>

#include "core/engine.h"
#include "common/engine_files.h"
#include "detection/virus_database.h"
#include "infra/logger.h"
#include "reporting/report_manager.h"

namespace Halvo::Core {

using Infra::kError;
using Infra::kInfo;

bool Engine::UpdateDatabase() {
    if (!initialized_ || !virusDatabase_) return false;
    Log(kInfo, "Updating virus database...");
    try {
        // The new signatures replace the loaded ones only once the whole file
        // has been read, deciphered and compiled; until then, and after any
        // failure, scans keep the signatures loaded before.
        std::string reason;
        if (!virusDatabase_->Load(Common::DatabaseFile(), &reason)) {
            Log(kError, "Database update failed: " + reason);
            return false;
        }
        Log(kInfo, "Virus database updated successfully");
        if (reportManager_) {
            Reporting::ReportEntry entry;
            entry.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            entry.type = "DatabaseUpdate";
            entry.message = "Virus database updated";
            entry.severity = "Info";
            reportManager_->AddReport(entry);
        }
        return true;
    } catch (const std::exception& e) {
        Log(kError, std::string("Database update failed: ") + e.what());
        return false;
    }
}

std::optional<std::string> Engine::DatabaseVersion() {
    if (!virusDatabase_) return std::nullopt;
    return virusDatabase_->GetVersion();
}

}  // namespace Halvo::Core
