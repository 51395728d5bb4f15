// Quarantine operations of the engine.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/engine.h"
#include "detection/content/formats.h"
#include "detection/file_scanner.h"
#include "detection/literal_matcher.h"
#include "detection/virus_database.h"
#include "infra/logger.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Core {
namespace {

using Infra::kError;
using Infra::kInfo;

// Carries out quarantine, restore, delete and expiry for the engine by passing them to the
// quarantine manager and logging the outcome. A file to be quarantined is named by text, which
// QuarantineFile converts, or by native path, which real-time scans hand straight to
// QuarantineNative. There a SignatureCheck receives the content piece by piece through callbacks
// and gives its verdict at the end. Expired items are deleted once at the start and then at this
// interval.
constexpr auto kExpiryInterval = std::chrono::hours(24);

// Checks the content of a file being quarantined against the signatures as
// a file scan does: its first FileScanner::kMaxReadBytes bytes, and the
// members of a container as the scanner's content layer opens them.
class SignatureCheck {
public:
    // Without a database there is no scan, so Feed ignores its input and Finish reports no
    // detection. Without a scanner the signatures are still matched, but containers are not
    // opened.
    SignatureCheck(const Detection::VirusDatabase* database, const Detection::FileScanner* scanner)
        : scanner_(scanner) {
        if (database != nullptr) scan_.emplace(database->BeginScan());
    }

    // Pieces must arrive in file order from the start, because the first one decides whether the
    // content is kept.
    void Feed(std::string_view piece) {
        if (!scan_ || fed_ >= Detection::FileScanner::kMaxReadBytes) return;
        const std::uint64_t room = Detection::FileScanner::kMaxReadBytes - fed_;
        // Cuts the piece that crosses the limit: were the limit 100 bytes with 90 already fed, a
        // piece of 20 would shrink to 10.
        if (piece.size() > room) piece = piece.substr(0, static_cast<std::size_t>(room));
        // A program is kept whole too: an archive appended to it is known
        // only by its end (a quarantine is rare; a scan streams instead).
        if (fed_ == 0)
            keep_ = scanner_ != nullptr &&
                    (scanner_->LooksInside(piece) ||
                     (scanner_->InsideLimits().enabled && Detection::Content::MayHoldAppendedArchive(piece)));
        fed_ += piece.size();
        // Comes before the early return, so the kept copy has no gap even when the matcher needs
        // no more input.
        if (keep_) kept_.append(piece);
        if (failed_ || scan_->Decided()) return;
        try {
            scan_->Feed(piece);
        } catch (const Detection::MatcherFailure&) {
            // Only remembered here, so that the caller can go on feeding; Finish raises it.
            failed_ = true;
        }
    }

    // Call once, after the last piece. A match on the file's own bytes wins; the members of a
    // container are looked at only when there is none.
    std::optional<std::string> Finish() {
        if (!scan_) return std::nullopt;
        std::string name;
        try {
            if (!failed_ && scan_->Finish(name)) return name;
        } catch (const Detection::MatcherFailure&) {
            failed_ = true;
        }
        // Thrown rather than returned as no name, which would read as a file without a detection.
        if (failed_) throw std::runtime_error("the signature matcher failed on it");
        if (keep_) {
            Detection::Content::Outcome inside = scanner_->LookInside(kept_, *scan_);
            if (inside.infected) return std::move(inside.virusName);
        }
        return std::nullopt;
    }

private:
    const Detection::FileScanner* scanner_;
    std::optional<Detection::VirusDatabase::Scan> scan_;
    std::uint64_t fed_ = 0;
    bool failed_ = false;
    bool keep_ = false;
    // Held in memory whole, up to the read limit, and empty unless the first piece asked for it.
    std::string kept_;
};

Protection::QuarantineOutcome NotRunning() {
    Protection::QuarantineOutcome out;
    out.error = "the engine is not running";
    return out;
}

}  // namespace

Protection::QuarantineOutcome Engine::QuarantineFile(std::u16string_view path, bool force) {
    if (!initialized_ || !quarantineManager_) return NotRunning();
    const std::u16string name(path);
    const auto native = Platform::ToNative(name);
    if (!native) {
        Protection::QuarantineOutcome out;
        out.error = Platform::Utf16ToUtf8(name) + ": not a path on this machine";
        Log(kError, "Quarantine failed: " + out.error);
        return out;
    }
    return QuarantineNative(*native, name, force);
}

// Expects the quarantine manager to exist, which callers test first. The native path names the
// file itself, as the text cannot express every native name.
Protection::QuarantineOutcome Engine::QuarantineNative(const std::filesystem::path& native,
                                                       const std::u16string& path, bool force) {
    SignatureCheck signatures(virusDatabase_.get(), fileScanner_.get());
    // Both callbacks refer to the local check above, so they are valid only during the Quarantine
    // call.
    Protection::ContentCheck check{[&](std::string_view piece) { signatures.Feed(piece); },
                                   [&] { return signatures.Finish(); }};
    Protection::QuarantineOutcome out = quarantineManager_->Quarantine(path, native, force, &check);
    if (out.success)
        Log(kInfo, "Quarantined: " + Platform::Utf16UnitsToUtf8(path));
    else
        Log(kError, "Quarantine failed: " + out.error);
    return out;
}

std::vector<Protection::QuarantineEntry> Engine::QuarantineItems() {
    if (!initialized_ || !quarantineManager_) return {};
    return quarantineManager_->GetEntries();
}

Protection::QuarantineOutcome Engine::RestoreQuarantined(std::string_view id, std::u16string_view destination,
                                                         bool overwrite, const Protection::ActingIdentity* as) {
    if (!initialized_ || !quarantineManager_) return NotRunning();
    const std::u16string to(destination);
    std::filesystem::path native;
    // An empty destination skips the conversion, and Restore then receives an empty text and an
    // empty native path.
    if (!to.empty()) {
        const auto resolved = Platform::ToNative(to);
        if (!resolved) {
            Protection::QuarantineOutcome out;
            out.error = Platform::Utf16ToUtf8(to) + ": not a path on this machine";
            Log(kError, "Restore failed: " + out.error);
            return out;
        }
        native = *resolved;
    }
    Protection::QuarantineOutcome out = quarantineManager_->Restore(id, to, native, overwrite, as);
    // Logs the path from the outcome, since the destination given may be empty.
    if (out.success)
        Log(kInfo, "Restored from quarantine: " + Platform::Utf16UnitsToUtf8(out.restoredPath));
    else
        Log(kError, "Restore failed: " + out.error);
    return out;
}

Protection::QuarantineOutcome Engine::DeleteQuarantined(std::string_view id) {
    if (!initialized_ || !quarantineManager_) return NotRunning();
    Protection::QuarantineOutcome out = quarantineManager_->Delete(id);
    if (out.success)
        Log(kInfo, "Deleted from quarantine: " + out.entry.id);
    else
        Log(kError, "Quarantine delete failed: " + out.error);
    return out;
}

// Needs the quarantine manager to be set. The logging callback keeps a pointer to the engine, so
// the periodic expiry must end before the engine does.
void Engine::StartQuarantineExpiry() {
    auto logExpired = [this](const Protection::QuarantineEntry& e) {
        Log(kInfo, "Quarantine item expired: " + e.id + " (" + Platform::Utf16UnitsToUtf8(e.originalPath) + ")");
    };
    // Runs now, so items already expired do not depend on the first 24 hours passing.
    for (const Protection::QuarantineEntry& e : quarantineManager_->DeleteExpired()) logExpired(e);
    quarantineManager_->StartExpiry(kExpiryInterval, logExpired);
}

}  // namespace Halvo::Core
