// Signature-database update and version.
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/engine.h"
#include "common/engine_files.h"
#include "common/pipe_protocol.h"
#include "detection/virus_database.h"
#include "infra/logger.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "reporting/report_manager.h"

namespace Halvo::Core {

using Infra::kError;
using Infra::kInfo;
using Infra::kWarn;

namespace {

std::u16string DatabasePath() { return Common::DatabaseFile(); }

// "1 signature", "2 signatures".
std::string Signatures(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " signature" : " signatures");
}

// Whether anything (a file, a folder, a link, even a dangling one) is at
// `path`; false also when that cannot be told.
bool SomethingAt(std::u16string_view path) {
    const auto native = Platform::ToNative(path);
    if (!native) return false;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(*native, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

}  // namespace

std::vector<std::string> Engine::LoadDatabaseAtStart() {
    std::vector<std::string> warnings;
    // The new database is in place before the one of an earlier start goes.
    std::exchange(virusDatabase_, std::make_shared<Detection::VirusDatabase>()).reset();
    const std::u16string path = DatabasePath();
    std::string error, cut;
    if (virusDatabase_->Load(path, &error, &cut)) {
        logger_->Log(kInfo, "Virus database loaded: " + virusDatabase_->GetVersion());
        // A cut list keeps its complete records at start-up: better some
        // signatures than none until an update brings a whole file.
        if (!cut.empty()) logger_->Log(kWarn, "Virus database incomplete: " + cut + "; the records read are used");
        if (virusDatabase_->SignatureCount() == 0)
            warnings.push_back("Virus database " + Platform::Utf16UnitsToUtf8(path) +
                               " holds no signatures: nothing can be detected");
        if (const std::size_t linear = virusDatabase_->LinearPatternCount(); linear != 0)
            warnings.push_back("Signature matcher could not compile " + Signatures(linear) + "; " +
                               (linear == 1 ? "it is" : "they are") + " searched one by one");
    } else if (SomethingAt(path)) {
        // There is a file, which cannot be used: not the "not found" line.
        warnings.push_back("Virus database cannot be used: " + error + "; no signatures are loaded");
    } else {
        logger_->Log(kWarn, "Virus database not found, will be downloaded on first update");
        error = Platform::Utf16UnitsToUtf8(path) + ": not found";
    }
    NoteDatabaseState(path, error);
    return warnings;
}

void Engine::NoteDatabaseState(std::u16string_view path, const std::string& error) {
    std::string problem;
    if (virusDatabase_ && virusDatabase_->SignatureCount() == 0)
        problem = error.empty() ? Platform::Utf16UnitsToUtf8(path) + " holds no signatures" : error;
    std::lock_guard<std::mutex> guard(databaseStateMutex_);
    databaseProblem_ = std::move(problem);
}

std::optional<std::string> Engine::MissingSignatures() {
    if (!initialized_ || !virusDatabase_ || virusDatabase_->SignatureCount() != 0) return std::nullopt;
    std::string problem;
    {
        std::lock_guard<std::mutex> guard(databaseStateMutex_);
        problem = databaseProblem_;
    }
    return std::string(Common::kNoSignaturesText) + ", so nothing can be detected" +
           (problem.empty() ? std::string() : " (" + problem + ")");
}

std::optional<std::string> Engine::RefuseScanWithoutSignatures() {
    auto missing = MissingSignatures();
    if (!missing) {
        refusalLogged_ = false;
        return std::nullopt;
    }
    if (!refusalLogged_.exchange(true)) Log(kWarn, "Scans are refused: " + *missing);
    return missing;
}

bool Engine::UpdateDatabase() {
    if (!initialized_ || !virusDatabase_) return false;
    Log(kInfo, "Updating virus database...");
    try {
        // The new signatures replace the loaded ones only once the whole file
        // has been read, deciphered and compiled; until then, and after any
        // failure, scans keep the signatures loaded before.
        const std::u16string path = DatabasePath();
        std::string reason;
        const bool loaded = virusDatabase_->Load(path, &reason);
        NoteDatabaseState(path, loaded ? std::string() : reason);
        if (!loaded) {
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
