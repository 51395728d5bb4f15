/*
 * Keeps quarantined files in a private folder, each as an enciphered content file and a signed
 * JSON record, and lists, restores, deletes and expires them. Initialize opens the store and reads
 * its key; until then the operations are refused. An operation takes storeMutex_ against other
 * threads, then the store's lock file against other processes, and holds mutex_ just briefly for
 * the state in memory. The record is what makes an item exist: Quarantine writes it after the
 * content and before removing the source, and RemoveItemFiles takes it away first. Failures come
 * back as phrases in QuarantineOutcome::error.
 */
#include "protection/quarantine_manager.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/engine_files.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "protection/quarantine_container.h"

namespace Halvo::Protection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One limit serves the marker, the records and the restore notes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;
// The store's marker: a folder holding it was made by the quarantine, and
// it keeps the key of the store's keyed checks.
constexpr std::string_view kMarkerName = ".halvo-quarantine";
constexpr std::string_view kMarkerKind = "Halvo quarantine";
// The file that one process at a time locks to change the store.
constexpr std::string_view kLockName = ".lock";
// A note "<id>.restoring" names the temporary file of a restore under way,
// so that a restore cut short leaves no deciphered copy behind.
constexpr std::string_view kRestoringExtension = ".restoring";

// Wall-clock time, because it is stored in records and compared in later runs, where a steady
// clock's value would mean nothing.
std::int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PathText(const std::u16string& path) { return Platform::Utf16ToUtf8(path); }
std::string PathText(const fs::path& path) { return PathText(Platform::NativeToWide(path)); }

// The reason a source file cannot be taken, as a phrase.
std::string OpenErrorText(std::error_code ec) {
    // The phrases have no subject, as callers put the path and a colon before them.
    if (ec == std::errc::too_many_symbolic_link_levels) return "is a link, which is not followed";
    if (ec == std::errc::is_a_directory) return "is a folder, not a file";
    if (ec == std::errc::operation_not_supported) return "is not a regular file";
    return ec.message();
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
    return HexOf(std::string_view(reinterpret_cast<const char*>(data), size));
}

// A JSON text signed with the store's key: the check covers every other
// member.
std::string Signed(json document, const Platform::AesKey& storeKey, std::string_view purpose) {
    // A check left from an earlier signing must not be signed along. The JSON library keeps
    // members sorted by name, so Verified gets the same text when it dumps the document again.
    document.erase("check");
    document["check"] = KeyedCheck(storeKey, purpose, document.dump());
    return document.dump();
}

// The document of `text` when its check is the store's; else nullopt.
std::optional<json> Verified(const std::string& text, const Platform::AesKey& storeKey, std::string_view purpose) {
    // Parsing without exceptions turns bad text into a value that is no object, so the next test
    // refuses it along with arrays and bare values.
    json document = json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("check") || !document["check"].is_string()) return std::nullopt;
    // Copied out before the erase, which destroys the member it comes from.
    const std::string check = document["check"].get<std::string>();
    document.erase("check");
    // The members are dumped afresh for the comparison, so the check covers their names and values
    // rather than the spacing of the text read.
    if (!SameCheck(check, KeyedCheck(storeKey, purpose, document.dump()))) return std::nullopt;
    return document;
}

// The item's own key is kept here in hex, so the content can be deciphered only as long as its
// record lasts. The threat name is cleaned first because dumping text that is not valid UTF-8
// throws.
json RecordOf(const QuarantineEntry& e, const std::string& key) {
    json record = {{"version", 2},
                   {"id", e.id},
                   {"originalPath", PathText(e.originalPath)},
                   {"threatName", Platform::SanitizeUtf8(e.threatName)},
                   {"quarantineTime", e.quarantineTime},
                   {"size", e.fileSize},
                   {"sha256", e.sha256},
                   {"mode", e.protection.mode},
                   {"attributes", e.protection.attributes},
                   {"owner", e.protection.owner},
                   {"key", key}};
    // Left out when it equals originalPath; LoadEntry then falls back to that one.
    if (e.nativePath != e.originalPath) record["nativePath"] = PathText(e.nativePath);
    return record;
}

// The folder part of a wide path ("C:\A\b" -> "C:\A"; "C:\b" -> "C:\").
std::u16string WideFolderOf(const std::u16string& path) {
    const auto cut = path.find_last_of(u"\\/");
    // A bare name such as "b" lies in the current folder. The test below also keeps the separator
    // of a root, so "/x" gives "/" and not an empty text.
    if (cut == std::u16string::npos) return u".";
    std::u16string folder = path.substr(0, cut);
    if (folder.empty() || (folder.size() == 2 && folder[1] == u':')) folder = path.substr(0, cut + 1);
    return folder;
}

// The first character is not looked at: a colon second and a separator third are what count. "C:x"
// has no separator there and is no drive path.
bool IsDrivePath(const std::u16string& path) {
    return path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/') &&
           !Platform::IsNativePath(path);
}

// The id a leftover's name belongs to: "<id>.data" (content without a
// record), ".<id>.data.tmp-*" (content being written), "<id>.json.tmp-*"
// and "<id>.restoring.tmp-*" (a record or note being written).
enum class Leftover { kNone, kContent, kSignedText, kRestoring };
// The kind decides how RemoveLeftovers proves that a file is the store's before deleting it. `id`
// is meaningful only when the result is not kNone, since failed attempts overwrite it too.
Leftover LeftoverKind(const std::string& name, std::string& id) {
    // Also guards the compares that follow: they start right after the id, and a start beyond the
    // end of the name would throw.
    auto idAt = [&](std::size_t at) {
        if (name.size() < at + 16) return false;
        id = name.substr(at, 16);
        return QuarantineManager::IsValidId(id);
    };
    // 21 is the 16 digits of the id plus ".data", so a name that goes on after that is not taken
    // for finished content.
    if (name.size() == 21 && idAt(0) && name.compare(16, 5, ".data") == 0) return Leftover::kContent;
    if (name.size() > 0 && name[0] == '.' && idAt(1) && name.compare(17, 10, ".data.tmp-") == 0)
        return Leftover::kContent;
    // The temporary names end in a part that varies, so just the fixed beginning is compared and
    // the total length is left open.
    if (idAt(0) && name.compare(16, 10, ".json.tmp-") == 0) return Leftover::kSignedText;
    if (idAt(0) && name.compare(16, 15, ".restoring.tmp-") == 0) return Leftover::kSignedText;
    // 26 is the id plus ".restoring". This is a finished note, which has to be acted on before it
    // may go.
    if (name.size() == 26 && idAt(0) && name.compare(16, 10, kRestoringExtension) == 0) return Leftover::kRestoring;
    return Leftover::kNone;
}

// Whether `name` is one an earlier build's store used: "<id>.data" or
// "<id>.json".
bool IsEarlierStoreName(const std::string& name) {
    // The 21 characters are the id and a five-character extension. The length test comes first, so
    // that the compares stay inside the name.
    return name.size() == 21 && QuarantineManager::IsValidId(name.substr(0, 16)) &&
           (name.compare(16, 5, ".data") == 0 || name.compare(16, 5, ".json") == 0);
}

// The entries of the quarantine folder itself; what is below its subfolders
// is none of the quarantine's.
std::optional<Platform::FolderWalk> ListFolder(const fs::path& folder, std::error_code& ec) {
    Platform::FolderWalk::Options options;
    options.subfolders = false;
    options.readStatus = false;
    return Platform::FolderWalk::Open(folder, std::move(options), ec);
}

// An error entry that leaves the listing unknown from there on.
void ThrowIfBrokenOff(const Platform::WalkEntry& entry, const fs::path& folder) {
    // Errors that concern one entry pass through and the listing goes on; after a break the rest
    // of the names would be missing unnoticed.
    if (entry.kind == Platform::WalkEntryKind::kError && entry.failure == Platform::WalkFailure::kListingBrokeOff)
        throw fs::filesystem_error("cannot list the quarantine folder", folder, entry.error);
}

}  // namespace

QuarantineManager::~QuarantineManager() {
    {
        // The flag is set under the mutex the expiry thread waits with; otherwise the notice could
        // fall between its test of the flag and its sleep and be lost until the interval ends.
        std::lock_guard<std::mutex> guard(expiryMutex_);
        stopExpiry_ = true;
    }
    expiryWake_.notify_all();
    // Joined before mutex_ is taken: a round under way needs that mutex in GetEntries and Delete,
    // so holding it here would deadlock.
    if (expiry_.joinable()) expiry_.join();
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) {
        entries_.clear();
        initialized_ = false;
    }
}

// Sixteen lower-case hex digits are what Quarantine makes from 8 random bytes. Ids are built into
// file names, so this test also keeps separators and dots from reaching a path.
bool QuarantineManager::IsValidId(std::string_view id) {
    return id.size() == 16 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A second call after success returns true and keeps the first settings. After a failure it may be
// called again, and the reason is kept for InitializeFailure.
bool QuarantineManager::Initialize(const Infra::QuarantineSettings& settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) return true;
    quarantinePath_ = settings.quarantinePath;
    failure_.clear();
    try {
        if (quarantinePath_.empty()) {
            failure_ = "no quarantine folder is set (quarantinePath is empty)";
            return false;
        }
        if (!OpenStore()) return false;
        // MiB to bytes, widened before multiplying: 3000 MiB is 3145728000 bytes, more than a
        // 32-bit int holds. Zero stands for no limit.
        maxBytes_ = settings.maxQuarantineSize > 0
                        ? static_cast<std::int64_t>(settings.maxQuarantineSize) * 1024 * 1024
                        : 0;
        autoDeleteDays_ = settings.autoDeleteDays;
        // Another process changing the store now may have its files under
        // way there; what is left over goes at a later start or restore.
        std::error_code busy;
        // The lock lives just for this statement, so it is released before the entries are loaded.
        if (auto lock = Platform::FileLock::Acquire(folder_ / kLockName, false, busy)) RemoveLeftovers();
        entries_ = LoadEntries();
    } catch (const std::exception& e) {
        failure_ = PathText(quarantinePath_) + ": " + e.what();
        // OpenStore may have succeeded before the exception, so the folder is let go rather than
        // held by a quarantine that did not start.
        held_.reset();
        return false;
    }
    // Set last, so that Ready refuses operations until the folder, the key and the limits are in
    // place.
    initialized_ = true;
    return true;
}

std::string QuarantineManager::InitializeFailure() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_;
}

namespace {

// Whether the folder `failedAt` exists, so that a refusal was to open it
// rather than to make it.
bool OpenRefused(const fs::path& failedAt) {
    // The link itself is looked at, so a link to a folder does not count as a folder here.
    std::error_code ec;
    return !failedAt.empty() && fs::symlink_status(failedAt, ec).type() == fs::file_type::directory;
}

}  // namespace

// Settles whether the folder may serve as the store: it must be new or the engine user's, and hold
// the marker or be empty. A new store gets its marker here; both cases then read the key from the
// marker's text. folder_ and held_ are set only on success, while a failure leaves its reason in
// failure_.
bool QuarantineManager::OpenStore() {
    const std::string shown = PathText(quarantinePath_);
    Platform::HeldFolderOptions options;
    options.create = true;
    std::error_code ec;
    fs::path failedAt;
    auto held = Platform::HeldFolder::Open(quarantinePath_, options, ec, &failedAt);
    if (!held) {
        const std::string where = failedAt.empty() ? shown : PathText(failedAt);
        if (ec == std::errc::too_many_symbolic_link_levels)
            failure_ = shown + ": " + where + " is a link, which is not followed";
        else if (ec == std::errc::not_a_directory)
            failure_ = shown + ": " + where + " is not a folder";
        else if (ec == std::errc::permission_denied && OpenRefused(failedAt))
            failure_ = shown + ": cannot be opened: " + ec.message() +
                       "; it belongs to another user or to the administrators, and an engine of another user cannot "
                       "use it; name another folder (quarantinePath)";
        else
            failure_ = shown + ": cannot be created: " + (failedAt.empty() ? "" : where + ": ") + ec.message();
        return false;
    }
    const fs::path marker = held->Child(fs::path(std::string(kMarkerName)));
    // A folder made by this very call needs no test of its owner.
    if (!held->Created() && !held->OwnedByEngineUser()) {
        failure_ = shown + ": the folder belongs to " + held->OwnerName() +
                   ", and the engine keeps its quarantine only in a folder of " + Platform::HeldFolder::PrivateOwners() +
                   "; name another folder (quarantinePath)";
        return false;
    }
    std::string text;
    auto readError = Platform::ReadStateFile(marker, kMaxRecordBytes, text);
    bool empty = true;
    std::size_t earlierItems = 0;   // names found, all "<id>.data" or "<id>.json" while !othersThanItems
    bool othersThanItems = false;
    if (readError == std::errc::no_such_file_or_directory) {
        // A folder that is not the store's own is taken only while empty
        // (but for the marker another process starting now is writing).
        std::error_code listError;
        const std::string markerTemporary = std::string(kMarkerName) + ".tmp-";
        auto walk = ListFolder(held->Child(fs::path()), listError);
        // If the listing could not be opened at all the loop is skipped, and listError is reported
        // below.
        while (walk && !listError) {
            const auto item = walk->Next();
            if (!item) break;
            // An error without a name concerns the folder itself. Going round again meets the
            // loop's test of listError and ends it.
            if (item->kind == Platform::WalkEntryKind::kError && item->relativePath.empty()) {
                listError = item->error;
                continue;
            }
            const std::string name = item->relativePath.string();
            // A process starting at the same time may be writing the marker; its temporary file
            // must not make the folder look used.
            if (name.rfind(markerTemporary, 0) == 0) continue;
            empty = false;
            ++earlierItems;
            // One foreign name is enough to change the refusal from an earlier store to a folder
            // that is not the quarantine's.
            if (!IsEarlierStoreName(name)) othersThanItems = true;
        }
        if (listError) {
            failure_ = shown + ": cannot be listed: " + listError.message();
            return false;
        }
        // What that process then adds comes after its marker.
        if (!empty) readError = Platform::ReadStateFile(marker, kMaxRecordBytes, text);
    }
    // Tested again rather than in an else, because the second read above may have found a marker
    // that appeared during the listing.
    if (readError == std::errc::no_such_file_or_directory) {
        if (!empty && !othersThanItems) {
            // The store of a build from before the marker: its records carry
            // no keyed check, so nothing in them can be told from a forgery.
            const std::size_t items = (earlierItems + 1) / 2;
            // Two files make an item and an odd one counts as an item of its own: 5 names give (5
            // + 1) / 2 = 3.
            failure_ = shown + ": the folder holds the quarantine of an earlier build (about " +
                       std::to_string(items) + (items == 1 ? " item" : " items") +
                       ", without the store's marker), whose records cannot be checked; restore or delete "
                       "them with that build, or move the files out of the folder, then start again "
                       "(or set quarantinePath in config.json to an empty or new folder)";
            return false;
        }
        if (!empty) {
            failure_ = shown + ": the folder holds files and was not made by the quarantine; "
                               "name an empty or new folder (quarantinePath)";
            return false;
        }
        // Done before the marker is written, so that the key does not land in a folder still open
        // to others.
        if (const auto privateError = held->MakePrivate()) {
            failure_ = shown + ": cannot be made private: " + privateError.message();
            return false;
        }
        Platform::AesKey key{};
        if (Platform::RandomBytes(key)) {
            failure_ = shown + ": no random numbers for the store's key";
            return false;
        }
        const json document = {{"store", kMarkerKind}, {"version", 1}, {"key", Hex(key.data(), key.size())}};
        // An existing marker is not replaced. Whichever process comes first decides the key, and
        // losing that race is no failure.
        const auto created = Platform::CreateFileAtomically(marker, document.dump());
        // Another process starting at the same time may have made it first.
        if (created && created != std::errc::file_exists) {
            failure_ = shown + ": its marker cannot be written: " + created.message();
            return false;
        }
        // The text on disk is used, not the key made above: after a lost race this process must
        // work with the winner's key, or its checks would not match the other's.
        if (Platform::ReadStateFile(marker, kMaxRecordBytes, text)) {
            failure_ = shown + ": its marker cannot be read back";
            return false;
        }
    } else if (readError) {
        failure_ = shown + ": its marker " + std::string(kMarkerName) +
                   " cannot be read: " + Platform::StateFileErrorText(readError);
        return false;
    }
    const json document = json::parse(text, nullptr, false);
    // KeyFromHex comes last in the chain, so storeKey_ is written only once the marker has the
    // expected shape.
    if (!document.is_object() || document.value("store", std::string()) != kMarkerKind || !document.contains("key") ||
        !document["key"].is_string() || !KeyFromHex(document["key"].get<std::string>(), storeKey_)) {
        failure_ = shown + ": its marker " + std::string(kMarkerName) + " is damaged";
        return false;
    }
    // An existing store did not pass the call made for a new one, so its protection is set here at
    // every start.
    if (const auto privateError = held->MakePrivate()) {
        failure_ = shown + ": cannot be made private: " + privateError.message();
        return false;
    }
    // Taken before the move on the next line, which empties `held`.
    folder_ = held->Child(fs::path());
    held_ = std::move(held);
    return true;
}

// Reads the folder again on each call, so that items added or removed by other processes show. The
// result is a copy and stays valid without the lock.
std::vector<QuarantineEntry> QuarantineManager::GetEntries() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) {
        try {
            entries_ = LoadEntries();
        } catch (const std::exception&) {
            // The folder cannot be listed now; the list last read stands.
        }
    }
    return entries_;
}

std::u16string QuarantineManager::QuarantinePath() {
    std::lock_guard<std::mutex> guard(mutex_);
    return quarantinePath_;
}

// Reads one record and proves it: the keyed check first, then the id, then the type of each
// member. Takes no lock of its own. `key` may be null when the content is not going to be
// deciphered.
std::optional<QuarantineEntry> QuarantineManager::LoadEntry(std::string_view id, std::string* key,
                                                           std::string& error) const {
    std::string text;
    // Restore recognises the text for a missing record by its first words, so the two must be
    // changed together.
    if (const auto ec = Platform::ReadStateFile(folder_ / (std::string(id) + ".json"), kMaxRecordBytes, text)) {
        error = ec == std::errc::no_such_file_or_directory
                    ? "no quarantined item has the id " + std::string(id)
                    : "its record cannot be read: " + Platform::StateFileErrorText(ec);
        return std::nullopt;
    }
    const auto record = Verified(text, storeKey_, "record");
    if (!record) {
        error = "its record is not the quarantine's own (its keyed check does not match)";
        return std::nullopt;
    }
    try {
        // A genuine record copied under another id still passes its keyed check. Comparing the id
        // with the file's name catches that; the throw ends in the handler below as a damaged
        // record.
        if (record->at("id").get<std::string>() != id) throw std::invalid_argument("id");
        QuarantineEntry e;
        e.id = std::string(id);
        e.originalPath = Platform::Utf8ToUtf16(record->at("originalPath").get<std::string>());
        e.nativePath = record->contains("nativePath")
                           ? Platform::Utf8ToUtf16(record->at("nativePath").get<std::string>())
                           : e.originalPath;
        e.threatName = record->at("threatName").get<std::string>();
        e.quarantineTime = record->at("quarantineTime").get<std::int64_t>();
        e.fileSize = record->at("size").get<std::uint64_t>();
        e.sha256 = record->at("sha256").get<std::string>();
        e.protection.mode = record->at("mode").get<std::uint32_t>();
        e.protection.attributes = record->at("attributes").get<std::uint32_t>();
        e.protection.owner = record->at("owner").get<std::string>();
        // Handed over after all other members were read, so a damaged record leaves the caller's
        // text as it was.
        if (key != nullptr) *key = record->at("key").get<std::string>();
        return e;
    } catch (const std::exception&) {
        error = "its record is damaged";
        return std::nullopt;
    }
}

// Throws when the folder cannot be listed, so that a failed listing is not mistaken for an empty
// quarantine. A record that cannot be read or verified is left out without a word.
std::vector<QuarantineEntry> QuarantineManager::LoadEntries() const {
    std::vector<QuarantineEntry> out;
    std::error_code ec;
    auto walk = ListFolder(folder_, ec);
    if (!walk) throw fs::filesystem_error("cannot list the quarantine folder", folder_, ec);
    while (const auto item = walk->Next()) {
        ThrowIfBrokenOff(*item, folder_);
        const fs::path& name = item->relativePath;
        if (name.extension() != ".json") continue;
        const std::string id = name.stem().string();
        // Names that are not an id are passed over before a path is built from them.
        if (!IsValidId(id)) continue;
        std::string error;
        if (auto e = LoadEntry(id, nullptr, error)) out.push_back(std::move(*e));
    }
    // Oldest first. Items of the same second are ordered by id, so repeated listings agree
    // whatever order the folder gives.
    std::sort(out.begin(), out.end(), [](const QuarantineEntry& a, const QuarantineEntry& b) {
        return a.quarantineTime != b.quarantineTime ? a.quarantineTime < b.quarantineTime : a.id < b.id;
    });
    return out;
}

void QuarantineManager::RemoveLeftovers() const {
    // Only files the store can tell as its own go: content carrying the
    // store's tag, records and notes carrying its keyed check. The caller
    // holds the store's lock, so no operation is under way.
    std::error_code ec;
    auto walk = ListFolder(folder_, ec);
    if (!walk) return;  // tried again at the next start
    while (const auto item = walk->Next()) {
        // Only plain files are ever left over; a link is not looked through.
        if (item->kind != Platform::WalkEntryKind::kRegularFile) continue;
        const std::string name = item->relativePath.string();
        std::string id;
        const Leftover kind = LeftoverKind(name, id);
        if (kind == Leftover::kNone) continue;
        const fs::path path = folder_ / item->relativePath;
        bool remove = false;
        if (kind == Leftover::kContent) {
            std::error_code missing;
            // Content still being written has a leading dot and cannot belong to a finished item,
            // so a record is looked for only beside a plain "<id>.data".
            const bool recorded = name[0] != '.' && fs::exists(folder_ / (id + ".json"), missing);
            // `missing` is set when the record's presence could not be determined; the content
            // then stays, as it may be a live item's.
            remove = !recorded && !missing && IsStoreContainer(path, storeKey_, id);
        } else if (kind == Leftover::kSignedText) {
            std::string text;
            // Unfinished records and notes share this kind, so either purpose will do. Text that
            // does not carry a matching check is left alone.
            remove = !Platform::ReadStateFile(path, kMaxRecordBytes, text) &&
                     (Verified(text, storeKey_, "record") || Verified(text, storeKey_, "restoring"));
        } else if (kind == Leftover::kRestoring) {
            // This removes the note itself once its work is done, so the removal at the end of the
            // loop is skipped.
            RemoveRestoreLeftover(id);
            continue;
        }
        if (remove) (void)walk->RemoveCurrent();  // tried again at the next start
    }
}

// Clears the temporary files of an interrupted restore from the folder its note names, then the
// note. Each early return leaves the note in place, so that the work is tried again later.
void QuarantineManager::RemoveRestoreLeftover(const std::string& id) const {
    const fs::path note = folder_ / (id + std::string(kRestoringExtension));
    std::string text;
    if (Platform::ReadStateFile(note, kMaxRecordBytes, text)) return;
    // The note directs deletions in a folder outside the store, so nothing in it is used before
    // its keyed check has matched.
    const auto document = Verified(text, storeKey_, "restoring");
    if (!document || !document->contains("folder") || !(*document)["folder"].is_string() ||
        !document->contains("name") || !(*document)["name"].is_string())
        return;
    // The restore's temporary files are the ones NewFile names after the
    // file being restored, in the folder the note names.
    const std::string prefix = "." + (*document)["name"].get<std::string>() + ".tmp-";
    std::error_code ec;
    const auto folder = Platform::HeldFolder::Open(
        Platform::Utf8ToUtf16((*document)["folder"].get<std::string>()), Platform::HeldFolderOptions{}, ec);
    if (folder) {
        auto walk = ListFolder(folder->Child(fs::path()), ec);
        if (!walk) return;  // tried again next time
        while (const auto item = walk->Next()) {
            // With the folder's listing broken, some temporary files may have gone unseen, so the
            // note has to stay.
            if (item->kind == Platform::WalkEntryKind::kError && item->relativePath.empty()) return;
            // For a note naming "report.txt", only regular files beginning with ".report.txt.tmp-"
            // are removed.
            if (item->kind != Platform::WalkEntryKind::kRegularFile ||
                PathText(item->relativePath).rfind(prefix, 0) != 0)
                continue;
            // A file that has vanished meanwhile counts as removed; any other failure keeps the
            // note.
            if (const std::error_code removeError = walk->RemoveCurrent();
                removeError && removeError != std::errc::no_such_file_or_directory)
                return;
        }
    } else if (ec != std::errc::no_such_file_or_directory) {
        // A folder that no longer exists has nothing left to clear, and its note may go. Other
        // errors may pass, so the note waits.
        return;
    }
    fs::remove(note, ec);
}

// Errors are ignored because callers also use this to undo a half-stored item, when the record may
// not exist yet.
void QuarantineManager::RemoveItemFiles(const std::string& id) const {
    // The record goes first: without it the item is gone, and the content
    // left behind by a crash is a leftover.
    std::error_code ec;
    fs::remove(folder_ / (id + ".json"), ec);
    fs::remove(folder_ / (id + ".data"), ec);
    (void)Platform::SyncFolder(folder_);  // the files are gone either way; only their durability is at stake
}

// The lock is held for as long as the returned object lives. Callers keep it in a local until they
// return, which covers all their steps on the store.
std::optional<Platform::FileLock> QuarantineManager::LockStore(std::string& error) const {
    std::error_code ec;
    auto lock = Platform::FileLock::Acquire(folder_ / kLockName, true, ec);
    if (!lock) error = "the quarantine cannot be locked: " + Platform::StateFileErrorText(ec);
    return lock;
}

// Releases mutex_ before the operation goes on, since later steps such as GetEntries take it
// again. The answer stays good, as only the destructor clears initialized_.
bool QuarantineManager::Ready(QuarantineOutcome& out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!initialized_) out.error = "the quarantine is not ready";
    return initialized_;
}

// Decides whether a file may be taken, and leaves it open in `source`, so that the later reading,
// checking and removing concern the file admitted here. The caller must hold the store's lock and
// must not hold mutex_.
bool QuarantineManager::Admit(const std::u16string& path, const fs::path& native, Platform::SourceFile& source,
                              fs::path& place, QuarantineOutcome& out) {
    const std::string shown = PathText(path);
    std::error_code absoluteError;
    // The record names the place for good, whatever the working folder.
    place = fs::absolute(native, absoluteError);
    if (const auto ec = absoluteError ? absoluteError : source.Open(place)) {
        out.error = shown + ": " + OpenErrorText(ec);
        return false;
    }
    // Taking the store's own files would leave their item without them.
    std::error_code same;
    // Compares the folders themselves and not their names, so another spelling or a link leading
    // to the store is recognised too.
    if (fs::equivalent(place.parent_path(), folder_, same)) {
        out.error = shown + ": is in the quarantine folder";
        return false;
    }
    const std::uint64_t size = source.Size();
    if (maxBytes_ > 0) {
        // Counted under the store's lock: no other process adds an item
        // until this one is in or refused.
        std::uint64_t used = 0;
        // The sizes of the original files are added up, not those of the enciphered copies.
        for (const QuarantineEntry& e : GetEntries()) used += e.fileSize;
        // Reaching the limit exactly is allowed. With 100 MiB (104857600 bytes) and 104857000 in
        // use, a file of 600 bytes is admitted and one of 601 is refused.
        if (used + size > static_cast<std::uint64_t>(maxBytes_)) {
            out.error = shown + ": the quarantine is full: it holds " + std::to_string(used) +
                        " bytes, and this file's " + std::to_string(size) +
                        " bytes would take it above its limit of " + std::to_string(maxBytes_ / (1024 * 1024)) +
                        " MiB (maxQuarantineSize)";
            return false;
        }
    }
    return true;
}

// Hashes, checks and enciphers the source in a single pass, so that the digest, the verdict and
// the stored copy come from the same bytes. Fills in sha256 and, with a check, threatName of
// out.entry. Until Commit at the end the content exists only under a temporary name.
bool QuarantineManager::StoreContent(const std::string& shown, Platform::SourceFile& source, bool force,
                                     ContentCheck* check, const Platform::AesKey& key, QuarantineOutcome& out) {
    QuarantineEntry& e = out.entry;
    const std::uint64_t size = e.fileSize;
    Platform::NewFile content;
    if (const auto ec = content.Create(folder_ / (e.id + ".data"))) {
        out.error = shown + ": the quarantine cannot store it: " + ec.message();
        return false;
    }
    ContainerWriter writer(content, key);
    std::error_code ec = writer.Begin(storeKey_, e.id);
    Platform::Sha256 hash;
    std::string piece(kContainerPieceBytes, '\0');
    std::uint64_t read = 0;
    // A failure of Begin skips the loop and is reported with the write errors after it.
    while (!ec) {
        std::error_code readError;
        std::size_t n = 0;
        // Whole pieces, so that each enciphered piece but the last is full,
        // and no further than the size found at the start: a file that
        // keeps growing would never end.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - read));
        // A file of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB; then `want` is 0, nothing is read
        // and the loop ends.
        while (n < want) {
            const auto got = source.Read(piece.data() + n, want - n, readError);
            if (!got || *got == 0) break;
            n += *got;
        }
        // Tested before the end of the data, so that a read error is not taken for a file that
        // simply stopped.
        if (readError) {
            out.error = shown + ": cannot be read: " + readError.message();
            return false;
        }
        // Reached both when the expected size is read and when the file has become shorter; the
        // comparison after the loop tells them apart.
        if (n == 0) break;
        const std::string_view bytes(piece.data(), n);
        read += n;
        hash.Update(bytes);
        if (check != nullptr && check->feed) check->feed(bytes);
        ec = writer.Write(bytes);
    }
    if (ec) {
        // This code is what ContainerWriter::Write returns when it gets no random IV.
        out.error = ec == std::errc::no_message_available
                        ? shown + ": no random numbers for the item's key"
                        : shown + ": the quarantine cannot store it: " + ec.message();
        return false;
    }
    bool unchanged = false;
    // Fewer bytes than expected mean the file shrank. A failure to find out whether it changed
    // counts as a change, as the copy could then be a mix of two states.
    if (read != size || source.CheckUnchanged(unchanged) || !unchanged) {
        out.error = shown + ": it changed while it was being quarantined; nothing was moved";
        return false;
    }
    const Platform::Sha256Digest digest = hash.Finish();
    e.sha256 = Hex(digest.data(), digest.size());
    // Asked after the file proved unchanged, so that the verdict belongs to exactly the content
    // stored.
    if (check != nullptr && check->finish) {
        std::optional<std::string> threat;
        try {
            threat = check->finish();
        } catch (const std::exception& failure) {
            out.error = shown + ": its content cannot be checked: " + failure.what();
            return false;
        }
        // With `force` a file without a finding is stored all the same, and its threat name is
        // empty.
        if (!threat && !force) {
            out.error = shown + ": no threat is detected in it, so it was not quarantined";
            return false;
        }
        e.threatName = threat.value_or("");
    }
    // Without overwriting, so that an id already in use makes this fail instead of replacing
    // another item's content.
    if (const auto commit = content.Commit(false)) {
        out.error = shown + ": the quarantine cannot store it: " + commit.message();
        return false;
    }
    return true;
}

// Deciphers the committed copy without a sink and compares digest and size. An exception counts as
// a failed check, so the source stays where it is.
bool QuarantineManager::VerifyContent(const QuarantineEntry& e, const Platform::AesKey& key) const {
    // The copy on disk, read back, must be the file.
    ContainerDigest stored;
    std::string error;
    try {
        return ReadContainer(folder_ / (e.id + ".data"), storeKey_, e.id, key, nullptr, stored, error) &&
               stored.sha256 == e.sha256 && stored.size == e.fileSize;
    } catch (const std::exception&) {
        return false;
    }
}

// Runs in an order that keeps a full copy at every moment: store the content, read it back, write
// the record, remove the source. A failure before the last step undoes the store's side and leaves
// the source in place.
QuarantineOutcome QuarantineManager::Quarantine(const std::u16string& path, const fs::path& native,
                                                bool force, ContentCheck* check) {
    QuarantineOutcome out;
    // Taken before the lock file in every operation, so that threads of this process queue here
    // first and the two locks cannot be taken in opposite orders.
    std::lock_guard<std::mutex> store(storeMutex_);
    if (!Ready(out)) return out;
    const std::string shown = PathText(path);
    const auto lock = LockStore(out.error);
    if (!lock) {
        out.error = shown + ": " + out.error;
        return out;
    }
    Platform::SourceFile source;
    fs::path place;
    if (!Admit(path, native, source, place, out)) return out;

    // Eight bytes give the 16 hex digits of an id. The content key is drawn anew for each item.
    std::array<std::uint8_t, 8> idBytes{};
    Platform::AesKey key{};
    if (Platform::RandomBytes(idBytes) || Platform::RandomBytes(key)) {
        out.error = shown + ": no random numbers for the item's id and key";
        return out;
    }
    QuarantineEntry& e = out.entry;
    e.id = Hex(idBytes.data(), idBytes.size());
    e.originalPath = path;
    e.nativePath = Platform::NativeToWide(place);
    e.quarantineTime = NowSeconds();
    // The size at opening is binding: StoreContent reads no further and refuses a file that turns
    // out shorter.
    e.fileSize = source.Size();
    e.protection = source.Protection();

    try {
        if (!StoreContent(shown, source, force, check, key, out)) return out;
    } catch (const std::exception& failure) {
        out.error = shown + ": the quarantine cannot store it: " + failure.what();
        return out;
    }
    // From here on the content is committed under its final name, so failures must remove it
    // explicitly; before that the temporary file goes with its NewFile.
    if (!VerifyContent(e, key)) {
        RemoveItemFiles(e.id);
        out.error = shown + ": its stored copy could not be verified; nothing was moved";
        return out;
    }
    // Writing the record makes the item real. A crash before it leaves content without a record,
    // which RemoveLeftovers deletes while the source is still in its place.
    const std::string record = Signed(RecordOf(e, Hex(key.data(), key.size())), storeKey_, "record");
    if (const auto ec = Platform::CreateFileAtomically(folder_ / (e.id + ".json"), record)) {
        RemoveItemFiles(e.id);
        out.error = shown + ": the quarantine cannot store it: " + ec.message();
        return out;
    }

    using Removal = Platform::SourceFile::Removal;
    // Starts as a change, so that an outcome Remove does not report cannot pass for a removal.
    Removal removal = Removal::kChanged;
    const std::error_code removeError = source.Remove(removal);
    // A file that left its place meanwhile (deleted, or renamed away) is
    // kept: the stored copy may be the only one left.
    if (removeError || removal == Removal::kChanged) {
        // The source still stands at its place, so the stored item is withdrawn rather than kept
        // as a second copy.
        RemoveItemFiles(e.id);
        out.error = removeError ? shown + ": cannot be removed from its place: " + removeError.message()
                                : shown + ": it changed while it was being quarantined; nothing was moved";
        return out;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Added by hand so that the list in memory is right without reading the folder again.
        entries_.push_back(e);
    }
    out.success = true;
    return out;
}

// Works out where a restore goes: the original place when no destination is given, otherwise the
// destination, and inside it under the original name when it is a folder. Restoring "x.bin" to an
// existing folder "out" gives "out/x.bin". Only names are settled here; OpenDestination opens the
// folder.
std::optional<QuarantineManager::RestoreTarget> QuarantineManager::ResolveTarget(
    const QuarantineEntry& e, const std::u16string& destination, const fs::path& destinationNative,
    QuarantineOutcome& out) const {
    RestoreTarget t;
    // A relative original name meant the working folder of its time.
    t.shown = !destination.empty()                     ? destination
              : Platform::IsNativePath(e.originalPath) ? e.nativePath
                                                       : e.originalPath;
    // The recorded path may have no native form here, which the next test reports.
    std::optional<fs::path> target = destination.empty() ? Platform::ToNative(e.nativePath)
                                                         : std::optional<fs::path>(destinationNative);
    if (!target || target->empty()) {
        out.error = PathText(t.shown) + ": not a path on this machine";
        return std::nullopt;
    }
    std::error_code ec;
    // A link to a folder is not treated as the folder, so no name is appended to it.
    if (fs::is_directory(fs::symlink_status(*target, ec))) {
        const auto originalNative = Platform::ToNative(e.nativePath);
        const fs::path name = originalNative ? originalNative->filename() : fs::path();
        // Without a file name to append, the folder itself would be the target of the write.
        if (name.empty()) {
            out.error = PathText(t.shown) + ": is a folder";
            return std::nullopt;
        }
        *target /= name;
        // The shown path grows along with the target, because the folder below may be taken from
        // it and not just the messages.
        t.shown = Platform::JoinPath(t.shown, Platform::NativeToWide(name));
    }
    t.name = target->filename();
    // The folder is reached by the name the user gave where that is a drive
    // path (its drive's folder may be a link of the installation's own);
    // otherwise from the file system's root.
    if (IsDrivePath(t.shown)) {
        t.folder = WideFolderOf(t.shown);
    } else {
        // If no absolute path can be formed, the target's own parent serves.
        const fs::path absolute = fs::absolute(*target, ec);
        t.folder = Platform::NativeToWide(ec ? target->parent_path() : absolute.parent_path());
    }
    return t;
}

// Opens the target's folder with the trust check on, accepting the owner recorded for the file. On
// failure the error code and the folder where the walk stopped are turned into a reason that the
// user can act on.
std::optional<Platform::HeldFolder> QuarantineManager::OpenDestination(const QuarantineEntry& e,
                                                                     const RestoreTarget& t,
                                                                     QuarantineOutcome& out) const {
    const std::string shown = PathText(t.shown);
    Platform::HeldFolderOptions options;
    options.checkTrust = true;
    options.trustedOwner = e.protection.owner;
    std::error_code ec;
    fs::path failedAt;
    auto held = Platform::HeldFolder::Open(t.folder, options, ec, &failedAt);
    if (held) return held;
    const std::string where = PathText(failedAt);
    if (ec == std::errc::too_many_symbolic_link_levels)
        out.error = shown + ": the folder " + where + " on its way is a link, which is not followed";
    else if (ec == std::errc::permission_denied)
        out.error = shown + ": the folder " + where +
                    " on its way may be changed by a user other than the system and the file's owner; "
                    "restore it to another folder";
    else if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
        out.error = shown + ": its folder does not exist";
    else
        out.error = shown + ": its folder cannot be opened: " + ec.message();
    return std::nullopt;
}

namespace {

// The calling thread acts as `as` while this lives (as itself without one).
class ActingAs {
public:
    // A constructor cannot return a failure, so callers must test Error() before doing anything in
    // the other identity's name. Without an identity, or without a `begin`, nothing is switched
    // and there is no error.
    explicit ActingAs(const ActingIdentity* as) : as_(as) {
        if (as_ != nullptr && as_->begin) error_ = as_->begin();
        active_ = as_ != nullptr && as_->begin && !error_;
    }
    ~ActingAs() {
        // Ended only if it was begun with success, so that a failed switch is not undone.
        if (active_ && as_->end) as_->end();
    }
    // A copy would end the same identity twice.
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    // Why it could not act as `as`; empty when it does (or needs not).
    std::error_code Error() const { return error_; }

private:
    const ActingIdentity* as_;
    std::error_code error_;
    bool active_ = false;
};

}  // namespace

// Deciphers into a temporary file beside the target, compares it with the record, sets its
// protection and then puts it in place. Until the commit at the end an existing target is
// untouched, so a damaged copy does not replace a good file.
bool QuarantineManager::WriteRestored(const QuarantineEntry& e, const Platform::AesKey& key,
                                      const Platform::HeldFolder& folder, const RestoreTarget& t, bool overwrite,
                                      const ActingIdentity* as, QuarantineOutcome& out) {
    const std::string shown = PathText(t.shown);
    // Noted before the temporary file is made, so that a restore cut short
    // leaves nothing behind once the next start or restore has run.
    const fs::path note = folder_ / (e.id + std::string(kRestoringExtension));
    // The folder's resolved location is noted, since a later start has to find it again from this
    // text alone.
    const json noteDocument = {{"id", e.id}, {"folder", PathText(folder.RealFolder())}, {"name", PathText(t.name)}};
    if (const auto noted = Platform::WriteFileAtomically(note, Signed(noteDocument, storeKey_, "restoring"))) {
        out.error = shown + ": the quarantine cannot note the restore: " + noted.message();
        return false;
    }
    Platform::NewFile file;
    {
        // Created as whom the restore writes for; the store is read as the
        // engine.
        const ActingAs acting(as);
        // The identity ends with this block, before the store is read.
        if (acting.Error()) {
            out.error = shown + ": cannot be written as the one who asked: " + acting.Error().message();
            return false;
        }
        if (const auto created = file.Create(folder.Child(t.name))) {
            out.error = shown + ": cannot be written: " + created.message();
            return false;
        }
    }
    std::error_code writeError;
    ContainerDigest digest;
    std::string error;
    // The sink keeps a write error in writeError and stops the reading. ReadContainer then returns
    // false without a text, which is why writeError is looked at first.
    const bool read = ReadContainer(
        folder_ / (e.id + ".data"), storeKey_, e.id, key,
        [&](std::string_view piece) {
            writeError = file.Write(piece);
            return !writeError;
        },
        digest, error);
    if (writeError) {
        out.error = shown + ": cannot be written: " + writeError.message();
        return false;
    }
    if (!read) {
        out.error = e.id + ": " + error;
        return false;
    }
    // Needed although all pieces were deciphered: content cut off between two pieces reads to a
    // normal end, and shows only in its size and hash.
    if (digest.sha256 != e.sha256 || digest.size != e.fileSize) {
        out.error = e.id + ": its stored copy does not match its record (SHA-256 or size differ)";
        return false;
    }
    const ActingAs acting(as);
    if (acting.Error()) {
        out.error = shown + ": cannot be written as the one who asked: " + acting.Error().message();
        return false;
    }
    // Set before the file gets its final name, so that it does not appear there with the temporary
    // file's mode.
    if (const auto applied = file.Apply(e.protection)) {
        out.error = shown + ": its mode cannot be set: " + applied.message();
        return false;
    }
    // Repeats the refusal to overwrite made in Restore, for a file that appeared there while the
    // content was being deciphered.
    if (const auto committed = file.Commit(overwrite)) {
        out.error = committed == std::errc::file_exists
                        ? shown + ": a file of that name exists; it is replaced only when asked to (overwrite)"
                        : shown + ": cannot be written: " + committed.message();
        return false;
    }
    return true;
}

// Proves the record, settles and opens the destination, writes the file, and drops the item only
// after that succeeded. A failed restore leaves the item in the quarantine to be tried again.
QuarantineOutcome QuarantineManager::Restore(std::string_view id, const std::u16string& destination,
                                             const fs::path& destinationNative, bool overwrite,
                                             const ActingIdentity* as) {
    QuarantineOutcome out;
    std::lock_guard<std::mutex> store(storeMutex_);
    if (!Ready(out)) return out;
    if (!IsValidId(id)) {
        // The id is still arbitrary text here, so it is cleaned before it goes into a message.
        out.error = "no quarantined item has the id " + Platform::SanitizeUtf8(id);
        return out;
    }
    const auto lock = LockStore(out.error);
    if (!lock) {
        out.error = std::string(id) + ": " + out.error;
        return out;
    }
    // Must come before the new note is written: a note of the same item from an interrupted
    // restore would be overwritten, and the folder it names would be lost with it.
    RemoveLeftovers();

    std::string keyText, error;
    auto loaded = LoadEntry(id, &keyText, error);
    if (!loaded) {
        // The text for a missing item already names the id; the others speak of "its record" and
        // need it in front.
        out.error = error.rfind("no quarantined", 0) == 0 ? error : std::string(id) + ": " + error;
        return out;
    }
    out.entry = *loaded;
    const QuarantineEntry& e = out.entry;
    Platform::AesKey key{};
    // The record's check matched, but its key text must still be 64 lower-case hex digits to be
    // used.
    if (!KeyFromHex(keyText, key)) {
        out.error = std::string(id) + ": its record is damaged";
        return out;
    }
    const auto target = ResolveTarget(e, destination, destinationNative, out);
    if (!target) return out;
    std::optional<Platform::HeldFolder> folder;
    std::error_code ec;
    {
        // The folder is reached with the rights of whom the restore writes
        // for.
        const ActingAs acting(as);
        if (acting.Error()) {
            out.error = PathText(target->shown) + ": cannot be written as the one who asked: " + acting.Error().message();
            return out;
        }
        folder = OpenDestination(e, *target, out);
        if (!folder) return out;
        // An early refusal that saves deciphering the content for nothing. The entry itself is
        // looked at, so a link that leads nowhere counts as existing too.
        if (!overwrite && fs::symlink_status(folder->Child(target->name), ec).type() != fs::file_type::not_found) {
            out.error = PathText(target->shown) +
                        ": a file of that name exists; it is replaced only when asked to (overwrite)";
            return out;
        }
    }
    bool written = false;
    try {
        written = WriteRestored(e, key, *folder, *target, overwrite, as, out);
    } catch (const std::exception& failure) {
        out.error = PathText(target->shown) + ": cannot be written: " + failure.what();
    }
    // The temporary file is gone (put in place, or removed with its
    // NewFile); so goes its note.
    fs::remove(folder_ / (e.id + std::string(kRestoringExtension)), ec);
    // The item's files are still complete at this point, so a failure costs nothing but the
    // attempt.
    if (!written) return out;
    RemoveItemFiles(e.id);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(entries_, [&](const QuarantineEntry& x) { return x.id == e.id; });
    }
    out.restoredPath = target->shown;
    out.success = true;
    return out;
}

// Also deletes an item whose record is damaged, since the record's presence is what is required
// and not its content.
QuarantineOutcome QuarantineManager::Delete(std::string_view id) {
    QuarantineOutcome out;
    std::lock_guard<std::mutex> store(storeMutex_);
    if (!Ready(out)) return out;
    if (!IsValidId(id)) {
        out.error = "no quarantined item has the id " + Platform::SanitizeUtf8(id);
        return out;
    }
    const auto lock = LockStore(out.error);
    if (!lock) {
        out.error = std::string(id) + ": " + out.error;
        return out;
    }
    std::error_code ec;
    const fs::path record = folder_ / (std::string(id) + ".json");
    if (fs::symlink_status(record, ec).type() == fs::file_type::not_found) {
        out.error = "no quarantined item has the id " + std::string(id);
        return out;
    }
    std::string error;
    // The details are for the caller's report. When the record cannot be verified, the id alone is
    // filled in.
    if (auto e = LoadEntry(id, nullptr, error)) out.entry = std::move(*e);
    out.entry.id = std::string(id);
    // Removed here and not left to RemoveItemFiles, which ignores errors: a record that stays
    // means the item still exists, and the caller must hear of it.
    if (!fs::remove(record, ec) || ec) {
        out.error = std::string(id) + ": its record cannot be removed: " + ec.message();
        return out;
    }
    // The record is already gone, so this takes the content and flushes the folder.
    RemoveItemFiles(out.entry.id);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::erase_if(entries_, [&](const QuarantineEntry& x) { return x.id == out.entry.id; });
    }
    out.success = true;
    return out;
}

// Holds no lock between listing and deleting, as GetEntries and Delete take their own. An item
// that another process removes in between, or that cannot be deleted now, is left out of the
// result.
std::vector<QuarantineEntry> QuarantineManager::DeleteExpired() {
    std::vector<QuarantineEntry> removed;
    if (autoDeleteDays_ <= 0) return removed;
    // With 30 days the cutoff lies 2592000 seconds back. An item of exactly that age stays; one a
    // second older goes.
    const std::int64_t cutoff = NowSeconds() - static_cast<std::int64_t>(autoDeleteDays_) * kSecondsPerDay;
    for (const QuarantineEntry& e : GetEntries()) {
        if (e.quarantineTime >= cutoff) continue;
        if (Delete(e.id).success) removed.push_back(e);
    }
    return removed;
}

// Starts one thread at most: a further call does nothing, nor does one made after the destructor
// has asked for the end.
void QuarantineManager::StartExpiry(std::chrono::milliseconds interval,
                                    std::function<void(const QuarantineEntry&)> onDeleted) {
    std::lock_guard<std::mutex> guard(expiryMutex_);
    if (expiry_.joinable() || stopExpiry_) return;
    expiry_ = std::thread([this, interval, onDeleted = std::move(onDeleted)] { ExpiryLoop(interval, onDeleted); });
}

// Waits before the first round, so nothing expires until one interval after the start.
void QuarantineManager::ExpiryLoop(std::chrono::milliseconds interval,
                                   std::function<void(const QuarantineEntry&)> onDeleted) {
    std::unique_lock<std::mutex> lock(expiryMutex_);
    for (;;) {
        // The flag decides and not the wake-up, so a spurious one does not start a round early and
        // a stop ends the wait at once.
        if (expiryWake_.wait_for(lock, interval, [this] { return stopExpiry_; })) return;
        // Released for the round, so that the destructor can set its flag meanwhile and the
        // callback runs without this mutex. The destructor's join still waits for the round to
        // finish.
        lock.unlock();
        // An exception leaving the thread's function would end the whole process. One thrown by
        // the callback also skips the callbacks left in that round.
        try {
            for (const QuarantineEntry& e : DeleteExpired())
                if (onDeleted) onDeleted(e);
        } catch (const std::exception&) {
            // Tried again at the next round.
        }
        // wait_for and the test of the flag need the mutex held again.
        lock.lock();
    }
}

}  // namespace Halvo::Protection
