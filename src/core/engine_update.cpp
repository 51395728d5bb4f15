// Signature-database update and version.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/engine.h"
#include "common/engine_files.h"
#include "common/update_manifest.h"
#include "core/database_update.h"
#include "common/pipe_protocol.h"
#include "detection/matcher_cache.h"
#include "detection/virus_database.h"
#include "infra/logger.h"
#include "platform/engine_files.h"
#include "platform/engine_folder.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "reporting/report_manager.h"

namespace Halvo::Core {

using Infra::kError;
using Infra::kInfo;
using Infra::kWarn;

namespace {

// The path is in engine form; code that touches the disk through std::filesystem converts it with
// Platform::ToNative first.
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
    // symlink_status looks at the link itself. Plain status would follow a dangling link and
    // report not_found, and LoadDatabaseAtStart would then say the database is missing although
    // something occupies its place.
    const auto status = std::filesystem::symlink_status(*native, ec);
    return !ec && status.type() != std::filesystem::file_type::not_found &&
           status.type() != std::filesystem::file_type::none;
}

// The database folder, native.
std::optional<std::filesystem::path> DatabaseFolder() {
    // Empty when the engine path has no native place on this machine. The manifest checks are then
    // skipped, and FetchUpdate fails because it has nowhere to install.
    const auto native = Platform::ToNative(DatabasePath());
    if (!native) return std::nullopt;
    return native->parent_path();
}

// The folder of virus.db as an engine path; it also holds the signature
// packs.
std::u16string DatabaseFolderPath() {
    std::u16string path = DatabasePath();
    // Cuts at the last separator of either kind: C:\data\virus.db gives C:\data. A path without a
    // separator is returned whole, because substr takes npos as "to the end".
    return path.substr(0, path.find_last_of(u"\\/"));
}

// The signature packs of the database folder, each checked against the
// installed manifest as virus.db is.
Detection::PackFolderLoad LoadPacks() {
    const auto folder = DatabaseFolder();
    // The callback returns the reason a pack must be refused, or nothing if it may be used. It
    // holds folder by reference, so it may only be called while this function runs.
    return Detection::LoadSignaturePacks(DatabaseFolderPath(), [&folder](std::u16string_view name) {
        return folder ? Common::CheckAgainstManifest(*folder, Platform::Utf16UnitsToUtf8(name))
                      : std::optional<std::string>();
    });
}

// Why virus.db may not be loaded: it does not match the installed manifest.
std::optional<std::string> ManifestProblem() {
    const auto folder = DatabaseFolder();
    if (!folder) return std::nullopt;
    return Common::CheckAgainstManifest(*folder, "virus.db");
}

}  // namespace

bool Engine::PrepareMatcherCache(std::u16string_view path, std::string& reason) {
    // Where the cache is not supported there is nothing to prepare, so this counts as success and
    // reason stays untouched.
    if (!Detection::MatcherCacheSupported()) return true;
    try {
        // The packs beside it share its matcher (their anchors are searched
        // with its patterns), so the cache is made for both, as a start
        // loads them.
        const std::size_t slash = path.find_last_of(u"\\/");
        // The folder is the part before the last separator, or "." for a bare file name, so
        // virus.db alone takes its packs from the current folder.
        const Detection::PackFolderLoad packs =
            Detection::LoadSignaturePacks(slash == std::u16string_view::npos ? u"." : path.substr(0, slash));
        Detection::VirusDatabase database;
        if (!database.Load(path, &reason, packs.set)) return false;
        // Load succeeding is not enough: only a true result from WaitForMatcher reports the cache
        // as made. Otherwise reason names the cache file, or the database path if that has no
        // native form.
        if (database.WaitForMatcher()) return true;
        const auto native = Platform::ToNative(path);
        reason = (native ? Detection::MatcherCachePath(*native).string() : Platform::Utf16UnitsToUtf8(path)) +
                 ": the matcher cache cannot be written";
    } catch (const std::exception& e) {
        reason = Platform::Utf16UnitsToUtf8(path) + ": the matcher cache cannot be made: " + e.what();
    }
    return false;
}

std::vector<std::string> Engine::LoadDatabaseAtStart() {
    std::vector<std::string> warnings;
    // The new database is in place before the one of an earlier start goes.
    std::exchange(virusDatabase_, std::make_shared<Detection::VirusDatabase>()).reset();
    // The handler keeps a bare pointer to the logger, so the logger must outlive this database
    // object.
    virusDatabase_->SetWarningHandler([logger = logger_.get()](const std::string& line) { logger->Log(kWarn, line); });
    const std::u16string path = DatabasePath();
    // Must come before the packs and the manifest are read below, since both look at the files in
    // this folder and should see the state after recovery.
    if (const auto folder = DatabaseFolder()) RecoverInterruptedUpdate(*folder);
    std::string error, cut;
    Detection::PackFolderLoad packs = LoadPacks();
    for (const std::string& line : packs.loaded) logger_->Log(kInfo, "Signature pack loaded: " + line);
    for (const std::string& line : packs.refused) logger_->Log(kWarn, "Signature pack cannot be used: " + line);
    // A database that does not match its manifest, or that another user
    // could have put there, is not believed: it is as if there were none.
    std::optional<std::string> refused = ManifestProblem();
    // The owner is checked only if the manifest raised no objection, so the first reason found is
    // the one reported.
    if (const auto native = Platform::ToNative(path); !refused && native)
        if (const auto foreign = Platform::ForeignOwner(*native))
            refused = "virus database " + Platform::Utf16UnitsToUtf8(path) + " is not used: " + *foreign;
    if (refused) error = *refused;
    // A refused file is not even opened by Load, and error then still holds the refusal. The last
    // argument receives the note about a cut list; ReloadDatabase passes none.
    if (!refused && virusDatabase_->Load(path, &error, packs.set, &cut)) {
        logger_->Log(kInfo, "Virus database loaded: " + virusDatabase_->GetVersion());
        // A cut list keeps its complete records at start-up: better some
        // signatures than none until an update brings a whole file.
        if (!cut.empty()) logger_->Log(kWarn, "Virus database incomplete: " + cut + "; the records read are used");
        // Signatures from packs count as well, so an empty virus.db beside a working pack gives no
        // warning.
        if (virusDatabase_->SignatureCount() == 0 && virusDatabase_->ExtraSignatureCount() == 0)
            warnings.push_back("Virus database " + Platform::Utf16UnitsToUtf8(path) +
                               " holds no signatures: nothing can be detected");
        // A count of 1 reads "could not compile 1 signature; it is searched one by one", a count
        // of 3 "3 signatures; they are searched one by one".
        if (const std::size_t linear = virusDatabase_->LinearPatternCount(); linear != 0)
            warnings.push_back("Signature matcher could not compile " + Signatures(linear) + "; " +
                               (linear == 1 ? "it is" : "they are") + " searched one by one");
    } else if (SomethingAt(path)) {
        // There is a file, which cannot be used: not the "not found" line.
        virusDatabase_->SetExtras(packs.set);
        warnings.push_back("Virus database cannot be used: " + error + "; no signatures are loaded");
    } else {
        // Load did not succeed, so the packs have to be handed over separately; they can still
        // detect without virus.db.
        virusDatabase_->SetExtras(packs.set);
        logger_->Log(kWarn, "Virus database not found, will be downloaded on first update");
        error = Platform::Utf16UnitsToUtf8(path) + ": not found";
    }
    // Has to follow Load or SetExtras, because NoteDatabaseState decides by the signature counts
    // they leave behind.
    NoteDatabaseState(path, error);
    return warnings;
}

void Engine::NoteDatabaseState(std::u16string_view path, const std::string& error) {
    std::string problem;
    // A problem is kept only while there are no signatures at all. After a failed reload that
    // leaves older signatures in use, the stored text is therefore empty, even though error is
    // not.
    if (virusDatabase_ && virusDatabase_->SignatureCount() == 0 && virusDatabase_->ExtraSignatureCount() == 0)
        problem = error.empty() ? Platform::Utf16UnitsToUtf8(path) + " holds no signatures" : error;
    std::lock_guard<std::mutex> guard(databaseStateMutex_);
    databaseProblem_ = std::move(problem);
}

std::optional<std::string> Engine::MissingSignatures() {
    if (!initialized_ || !virusDatabase_ || virusDatabase_->SignatureCount() != 0 ||
        virusDatabase_->ExtraSignatureCount() != 0)
        return std::nullopt;
    std::string problem;
    {
        // The text is copied under the lock because a reload on the update thread may replace it
        // at the same time.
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
    // exchange returns the old value, so of several scans refused at once only one writes the
    // line. The flag is cleared as soon as signatures are present, so a later loss is logged
    // again.
    if (!refusalLogged_.exchange(true)) Log(kWarn, "Scans are refused: " + *missing);
    return missing;
}

bool Engine::UpdateDatabase() {
    if (!initialized_ || !virusDatabase_) return false;
    Log(kInfo, "Updating virus database...");
    try {
        // Held for the fetch, the reload and the report, so a manual update and the automatic one
        // cannot overlap, and lastUpdate_ still describes this update when it is recorded.
        std::lock_guard<std::mutex> serial(updateMutex_);
        bool changed = false;
        std::string reason;
        if (!FetchUpdate(changed, reason)) {
            Log(kError, "Database update failed: " + reason);
            return false;
        }
        // The new signatures replace the loaded ones only once the whole file
        // has been read, deciphered and compiled; until then, and after any
        // failure, scans keep the signatures loaded before.
        if (!ReloadDatabase(reason)) {
            Log(kError, "Database update failed: " + reason);
            return false;
        }
        Log(kInfo, "Virus database updated successfully");
        RecordDatabaseUpdate(changed ? lastUpdate_ : std::string());
        return true;
    } catch (const std::exception& e) {
        Log(kError, std::string("Database update failed: ") + e.what());
        return false;
    }
}

bool Engine::ReloadDatabase(std::string& reason) {
    const std::u16string path = DatabasePath();
    // The packs beside virus.db are read again too and swapped in with it; a
    // pack that cannot be used is left out with a warning.
    Detection::PackFolderLoad packs = LoadPacks();
    for (const std::string& line : packs.loaded) Log(kInfo, "Signature pack loaded: " + line);
    for (const std::string& line : packs.refused) Log(kWarn, "Signature pack cannot be used: " + line);
    const auto problem = ManifestProblem();
    // Load is skipped when the manifest objects, so the loaded signatures stay as they are.
    const bool loaded = !problem && virusDatabase_->Load(path, &reason, packs.set);
    // A successful Load has already taken the packs; after a refusal or failure they are swapped
    // in here, so new packs take effect even if virus.db does not.
    if (!loaded) virusDatabase_->SetExtras(packs.set);
    if (problem) reason = *problem;
    NoteDatabaseState(path, loaded ? std::string() : reason);
    return loaded;
}

void Engine::RecordDatabaseUpdate(const std::string& details) {
    if (!reportManager_) return;
    Reporting::ReportEntry entry;
    entry.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    entry.type = "DatabaseUpdate";
    entry.message = "Virus database updated";
    entry.severity = "Info";
    if (!details.empty()) entry.details["update"] = details;
    reportManager_->AddReport(entry);
}

void Engine::ReadUpdateSettings(std::vector<std::string>& warnings) {
    updateSettings_ = config_->GetUpdateSettings();
    for (const std::string& problem : updateSettings_.problems)
        warnings.push_back("Update setting ignored: " + problem);
    // Keys come from two places, the settings and the trusted-keys file in the database folder,
    // and are collected in one list. Clearing it first keeps a second call from doubling them or
    // retaining removed ones.
    updateKeys_.clear();
    for (const std::string& line : updateSettings_.trustedKeys) {
        std::string error;
        if (const auto key = Common::ParsePublicKey(line, error))
            updateKeys_.push_back(*key);
        else
            warnings.push_back("Update setting ignored: update.trustedKeys: " + error);
    }
    if (const auto folder = DatabaseFolder()) {
        std::string text;
        const auto file = *folder / std::string(Common::kTrustedKeysFileName);
        const std::error_code ec = Platform::ReadStateFile(file, 1 << 20, text);
        if (!ec) {
            std::vector<std::string> errors;
            for (const auto& key : Common::ParseTrustedKeys(text, errors)) updateKeys_.push_back(key);
            for (const std::string& error : errors)
                warnings.push_back("Trusted key ignored: " + file.string() + ": " + error);
        } else if (ec != std::errc::no_such_file_or_directory) {
            warnings.push_back("Trusted keys not read: " + file.string() + ": " + Platform::StateFileErrorText(ec));
        }
    }
    // Must come after both key sources are read. With no key the server is blanked, and an empty
    // updateServer_ is the switch for "updates off": StartAutoUpdate starts no thread and
    // FetchUpdate fetches nothing.
    updateServer_ = updateKeys_.empty() ? std::string() : updateSettings_.server;
    std::string error;
    if (!updateServer_.empty() && !CheckServerAddress(updateServer_, error)) {
        warnings.push_back("Updates are off: " + error);
        updateServer_.clear();
    }
}

// Callers must hold updateMutex_, which guards lastUpdate_. The return value tells whether the
// step succeeded, while changed tells whether something was installed; true with changed false is
// the normal result when there is nothing new.
bool Engine::FetchUpdate(bool& changed, std::string& error) {
    changed = false;
    if (updateServer_.empty()) {
        lastUpdate_ = updateKeys_.empty()
                          ? "no publisher key is trusted, so nothing was fetched; the databases on disk were reloaded"
                          : "no update server is set, so nothing was fetched; the databases on disk were reloaded";
        return true;
    }
    const auto folder = DatabaseFolder();
    if (!folder) {
        error = "the database folder has no place on this machine";
        return false;
    }
    UpdateSource source;
    source.server = updateServer_;
    source.keys = updateKeys_;
    source.http.maxBytes = updateSettings_.maxDownloadBytes;
    source.http.timeout = std::chrono::seconds(updateSettings_.timeoutSeconds);
    // Connecting gets at most 30 s and never more than the whole transfer: a timeout of 10 s gives
    // 10, one of 120 s gives 30.
    source.http.connectTimeout = std::min(source.http.timeout, std::chrono::seconds(30));
    // A server that stalls below 1 KiB/s for 30 s is given up on.
    source.http.lowSpeedBytes = 1024;
    source.http.lowSpeedTime = std::chrono::seconds(30);
    source.http.caFile = updateSettings_.caFile;
    source.http.userAgent = "Halvo/" HALVO_VERSION;
    // Polls the stop flag of the timer, so StopAutoUpdate can also end a download in progress,
    // including one started by UpdateDatabase.
    source.cancelled = [this] { return updateTimerStop_.load(); };
    const UpdateOutcome outcome = FetchAndInstall(source, *folder);
    switch (outcome.kind) {
    case UpdateOutcome::Kind::kFailed:
        error = outcome.error;
        // The failure is kept in lastUpdate_ as well, so LastUpdateText reports the latest attempt
        // and not the latest success.
        lastUpdate_ = "update from " + updateServer_ + " failed: " + outcome.error;
        return false;
    case UpdateOutcome::Kind::kUpToDate:
        lastUpdate_ = "up to date: " + updateServer_ + " offers sequence " + std::to_string(outcome.sequence) +
                      ", which is installed";
        Log(kInfo, "Signature update: " + lastUpdate_);
        return true;
    case UpdateOutcome::Kind::kInstalled: {
        std::string files;
        for (const std::string& file : outcome.changed) files += (files.empty() ? "" : ", ") + file;
        // Reads for example "fetched sequence 12 from S (installed 11 before): virus.db". If the
        // list of files is empty the text says so, but changed is still set and the caller
        // reloads.
        lastUpdate_ = "fetched sequence " + std::to_string(outcome.sequence) + " from " + updateServer_ +
                      " (installed " + std::to_string(outcome.installedSequence) + " before): " +
                      (files.empty() ? "no file changed" : files);
        Log(kInfo, "Signature update: " + lastUpdate_);
        changed = true;
        return true;
    }
    }
    return false;
}

std::string Engine::LastUpdateText() {
    // The update holds this lock from fetch to reload, so a call made meanwhile waits and then
    // returns the text of the finished attempt.
    std::lock_guard<std::mutex> guard(updateMutex_);
    return lastUpdate_;
}

void Engine::StartAutoUpdate() {
    // Reset before the early return, because a manual update polls the same flag even when no
    // timer thread runs; left at true it would cancel that download.
    updateTimerStop_ = false;
    if (!updateSettings_.autoUpdate || updateServer_.empty()) return;
    updateThread_ = std::thread([this] { AutoUpdateLoop(); });
}

void Engine::StopAutoUpdate() {
    {
        // The flag is set under the mutex the loop waits with. Otherwise the change and its
        // notification could fall between the loop's check and its sleep, and join would wait out
        // the whole interval.
        std::lock_guard<std::mutex> guard(updateTimerMutex_);
        updateTimerStop_ = true;
    }
    updateTimerWake_.notify_all();
    // joinable is false if no thread was started or it was already joined, so calling this again
    // does nothing here.
    if (updateThread_.joinable()) updateThread_.join();
}

void Engine::AutoUpdateLoop() {
    using Seconds = std::chrono::duration<double>;
    // Fractions of an hour are allowed: 0.5 gives 1800 s, 24 gives 86400 s.
    const Seconds interval(updateSettings_.intervalHours * 3600.0);
    // The first check comes a minute after start-up (sooner when the
    // interval is shorter), so that start-up is not slowed; a failure is
    // tried again after 5 minutes, then 10, 20, ... up to the interval.
    Seconds wait = std::min(interval, Seconds(60));
    Seconds retry(300);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(updateTimerMutex_);
            // wait_for returns the predicate's value: true means stop, false means the time ran
            // out and a check is due. The lock is released before the update starts, so
            // StopAutoUpdate can set the flag during a download.
            if (updateTimerWake_.wait_for(lock, wait, [this] { return updateTimerStop_.load(); })) return;
        }
        bool ok = false;
        try {
            std::lock_guard<std::mutex> serial(updateMutex_);
            bool changed = false;
            std::string reason;
            ok = FetchUpdate(changed, reason);
            if (ok && changed) {
                ok = ReloadDatabase(reason);
                if (ok) {
                    Log(kInfo, "Virus database updated successfully");
                    RecordDatabaseUpdate(lastUpdate_);
                }
            }
            // A fetch cut short by shutdown also ends as not ok, but it is no failure worth a
            // warning and there will be no next try.
            if (!ok && !updateTimerStop_) {
                const Seconds next = std::min(retry, interval);
                // Minutes are rounded up, so that a short wait is not shown as 0: 300 s gives 5,
                // 72 s gives 2.
                Log(kWarn, "Automatic database update failed: " + reason + "; next try in " +
                               std::to_string(static_cast<long long>(std::ceil(next.count() / 60.0))) + " min");
            }
        } catch (const std::exception& e) {
            Log(kWarn, std::string("Automatic database update failed: ") + e.what());
        }
        if (updateTimerStop_) return;
        if (ok) {
            wait = interval;
            retry = Seconds(300);
        } else {
            // The wait is taken before retry doubles. With an interval of one hour, failures in a
            // row wait 300, 600, 1200, 2400 and then 3600 s; a success sets retry back to 300.
            wait = std::min(retry, interval);
            retry = std::min(retry * 2, interval);
        }
    }
}

std::optional<std::string> Engine::DatabaseVersion() {
    if (!virusDatabase_) return std::nullopt;
    return virusDatabase_->GetVersion();
}

}  // namespace Halvo::Core
