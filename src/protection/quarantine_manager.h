// The quarantine: detected files taken out of harm's way, kept so that they
// can be given back.
//
// Each item is two files in the quarantine folder, named after its id: the
// record "<id>.json" (where the file was, its threat, time, size, SHA-256 and
// protection, and the item's key) and the content "<id>.data", the file's
// bytes enciphered with that key (quarantine_container.h), so that it cannot
// be run or opened by accident and other scanners do not take it for the
// threat. The folder is private to the engine's user.
//
// The store uses only a folder it made or one that was empty: its marker
// ".halvo-quarantine" holds the store's key, with which every record is
// signed (a record not signed so is refused) and every content file
// tagged. What an interrupted operation left is removed only when it
// carries that key's mark. One process at a time changes the store: each
// change holds the lock on ".lock" in the folder, so that the size limit
// holds across processes.
//
// Nothing is lost on the way: quarantining writes and syncs the content,
// reads it back and checks its hash, writes the record, and only then
// removes the original (when its name still names the file read, unchanged).
// Restoring writes the file beside its place, checks the hash, syncs it and
// puts it in place before the item is removed. A crash at any point leaves
// the file at its place, in the quarantine, or both.
#ifndef HALVO_PROTECTION_QUARANTINE_MANAGER_H_
#define HALVO_PROTECTION_QUARANTINE_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "infra/config.h"
#include "platform/crypto.h"
#include "platform/file_move.h"
#include "platform/held_folder.h"

namespace Halvo::Protection {

// One quarantined item, as its record holds it.
struct QuarantineEntry {
    std::string id;                // 16 lower-case hex digits
    std::u16string originalPath;   // as the engine named the file
    std::u16string nativePath;     // where it was on this machine
    std::string threatName;        // empty when quarantined without a detection
    std::int64_t quarantineTime = 0;  // seconds since 1970 UTC
    std::uint64_t fileSize = 0;
    std::string sha256;            // of the original content, lower-case hex
    Platform::FileProtection protection;
};

// The answer of an operation: success, or the reason for the failure (a
// phrase naming the path or id, for users).
struct QuarantineOutcome {
    bool success = false;
    std::string error;
    QuarantineEntry entry;
    std::u16string restoredPath;  // Restore: where the file now is
};

// Looks at the content of a file being quarantined: `feed` is called with
// each piece in order, then `finish` names the threat found, or nullopt for
// none. Either may throw a standard exception when the content cannot be
// checked.
struct ContentCheck {
    std::function<void(std::string_view piece)> feed;
    std::function<std::optional<std::string>()> finish;
};

// Someone other than the engine a restore writes for (the client of a
// command): `begin` makes the calling thread act as them (an error when it
// cannot), `end` makes it act as itself again.
struct ActingIdentity {
    std::function<std::error_code()> begin;
    std::function<void()> end;
};

// Every method takes `mutex_` for the list and `storeMutex_` for changes of
// the store (never the other way round); any thread may call them. Another
// process may use the same folder: the list is read from it on every call.
class QuarantineManager {
public:
    QuarantineManager() = default;
    // Stops the expiry thread, then empties the list.
    ~QuarantineManager();
    QuarantineManager(const QuarantineManager&) = delete;
    QuarantineManager& operator=(const QuarantineManager&) = delete;

    // Opens the settings' folder, reached without following a link at any
    // component, creating it and its parents where missing; a folder that
    // exists is used only when it carries the store's marker or is empty,
    // and belongs to the engine's user. Makes it private; keeps the size
    // limit and the retention days; loads the items and removes what an
    // interrupted operation left (when no other process is changing the
    // store). False, with InitializeFailure saying why, when the folder
    // cannot be used. After a success further calls return true and ignore
    // their settings.
    bool Initialize(const Infra::QuarantineSettings& settings);

    // Why the last Initialize failed, as a phrase naming the path; empty
    // after a success.
    std::string InitializeFailure();

    // A copy of the list, read again from the folder.
    std::vector<QuarantineEntry> GetEntries();

    std::u16string QuarantinePath();

    // Moves the regular file `native` (named `path` by the engine) into the
    // quarantine. With `check`, the content read is checked on the way, and
    // a file without a threat is refused unless `force`; the threat found is
    // the item's. Refused, with the original untouched: not initialised; a
    // link, folder or special file; a size limit reached; a file that changes
    // while it is read; anything the store cannot write (a full disk).
    QuarantineOutcome Quarantine(const std::u16string& path, const std::filesystem::path& native,
                                 bool force, ContentCheck* check);

    // Writes item `id` back, to `destination` (engine path, with its native
    // form) or, when that is empty, to where it was; a destination that is a
    // folder receives the file under its original name. The destination's
    // folder is reached without following a link, and refused when a folder
    // on the way may be changed by a user other than the system, the
    // engine's user and the file's owner. An existing file is replaced only
    // when `overwrite`. The bytes are checked against the record's hash
    // before the file is put in place; the item is removed once the file is
    // durable. The mode is given back as permission bits, with the set-id
    // bits only where the engine runs as the file's owner.
    // With `as`, the destination's folder is opened and the file created and
    // put in place while the thread acts as `as` names (the store itself is
    // read as the engine), so that the system allows or refuses the write by
    // that identity's rights.
    QuarantineOutcome Restore(std::string_view id, const std::u16string& destination,
                              const std::filesystem::path& destinationNative, bool overwrite,
                              const ActingIdentity* as = nullptr);

    // Removes item `id` for good.
    QuarantineOutcome Delete(std::string_view id);

    // Removes the items older than the retention days (none when those are
    // 0 or less) and returns them.
    std::vector<QuarantineEntry> DeleteExpired();

    // Runs DeleteExpired every `interval` on a thread of its own until
    // destruction, handing each item removed to `onDeleted` (on that
    // thread). A second call is ignored.
    void StartExpiry(std::chrono::milliseconds interval,
                     std::function<void(const QuarantineEntry&)> onDeleted);

    // Whether `id` has the form of an item id.
    static bool IsValidId(std::string_view id);

private:
    // Where a restore puts the file: its name in `folder` (a wide path),
    // and the path shown to the user.
    struct RestoreTarget {
        std::u16string shown;
        std::u16string folder;
        std::filesystem::path name;
    };

    bool OpenStore();
    bool Ready(QuarantineOutcome& out);
    std::optional<Platform::FileLock> LockStore(std::string& error) const;
    bool Admit(const std::u16string& path, const std::filesystem::path& native, Platform::SourceFile& source,
               std::filesystem::path& place, QuarantineOutcome& out);
    bool StoreContent(const std::string& shown, Platform::SourceFile& source, bool force, ContentCheck* check,
                      const Platform::AesKey& key, QuarantineOutcome& out);
    bool VerifyContent(const QuarantineEntry& e, const Platform::AesKey& key) const;
    std::optional<RestoreTarget> ResolveTarget(const QuarantineEntry& e, const std::u16string& destination,
                                               const std::filesystem::path& destinationNative,
                                               QuarantineOutcome& out) const;
    std::optional<Platform::HeldFolder> OpenDestination(const QuarantineEntry& e, const RestoreTarget& target,
                                                        QuarantineOutcome& out) const;
    bool WriteRestored(const QuarantineEntry& e, const Platform::AesKey& key, const Platform::HeldFolder& folder,
                       const RestoreTarget& target, bool overwrite, const ActingIdentity* as,
                       QuarantineOutcome& out);
    void RemoveRestoreLeftover(const std::string& id) const;
    std::vector<QuarantineEntry> LoadEntries() const;
    std::optional<QuarantineEntry> LoadEntry(std::string_view id, std::string* key,
                                             std::string& error) const;
    void RemoveLeftovers() const;
    void RemoveItemFiles(const std::string& id) const;
    void ExpiryLoop(std::chrono::milliseconds interval,
                    std::function<void(const QuarantineEntry&)> onDeleted);

    std::u16string quarantinePath_;
    std::string failure_;
    std::optional<Platform::HeldFolder> held_;
    // The held folder's path, by which its files are reached.
    std::filesystem::path folder_;
    Platform::AesKey storeKey_{};
    std::int64_t maxBytes_ = 0;   // 0: no limit
    std::int32_t autoDeleteDays_ = 0;
    std::vector<QuarantineEntry> entries_;
    std::mutex mutex_;
    bool initialized_ = false;
    // Serialises the changes of the store made by this process.
    std::mutex storeMutex_;

    std::thread expiry_;
    std::mutex expiryMutex_;
    std::condition_variable expiryWake_;
    bool stopExpiry_ = false;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_QUARANTINE_MANAGER_H_
