// Signature updates: a publisher's folder fetched over HTTP(S), checked
// against its signature and hashes, and installed in the database folder so
// that a crash at any moment leaves databases that load.
//
// Installing writes, in this order: every new file beside its final name
// (hidden temporary files), the new manifest as manifest.pending.json (and
// its signature as manifest.pending.sig), each file renamed over its final
// name, then the pending manifest renamed over manifest.json. A load accepts
// a file that matches either manifest, so whatever the moment of a crash the
// files in place load; the next start finishes or drops the pending one.
#ifndef HALVO_CORE_DATABASE_UPDATE_H_
#define HALVO_CORE_DATABASE_UPDATE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "platform/signing.h"

namespace Halvo::Core {

struct UpdateSource {
    std::string server;  // the publisher folder's address
    std::vector<Platform::EcdsaPublicKey> keys;  // trusted publisher keys
    // Limits and TLS settings for each file; maxBytes bounds each database.
    Platform::HttpOptions http;
    // Asked between pieces of a transfer; true ends the update (failed).
    std::function<bool()> cancelled;
};

struct UpdateOutcome {
    enum class Kind { kInstalled, kUpToDate, kFailed };
    Kind kind = Kind::kFailed;
    std::string error;                    // kFailed: why, in words
    std::uint64_t installedSequence = 0;  // the sequence installed before
    std::uint64_t sequence = 0;           // the server's
    // kInstalled: each file replaced, "virus.db 1.0.2 -> 1.0.3".
    std::vector<std::string> changed;
};

// Whether `address` may serve updates: https://, or http:// only to a
// loopback host (127.0.0.0/8, [::1], localhost). False with `error`.
bool CheckServerAddress(std::string_view address, std::string& error);

// Fetches the manifest and its signature from `source.server`, and when the
// signature is by a trusted key and the sequence is above the installed one,
// every file whose hash differs from what is installed; installs them once
// all are fetched and checked. Any failure leaves the folder's files as they
// were (kFailed with the reason). Not thread-safe for one folder: callers
// run one update at a time.
UpdateOutcome FetchAndInstall(const UpdateSource& source, const std::filesystem::path& folder);

// Finishes an install that a crash cut short (every file matches the pending
// manifest: it becomes the installed one) or drops it (some file does not);
// removes the temporary files of downloads (RemoveLeftoverTemporaries).
// Errors are left for the next start.
void RecoverInterruptedUpdate(const std::filesystem::path& folder);

// Removes from `folder` the temporary files that an updater killed before
// it could clean up left there: regular files (never links, never what they
// point to) named as the updater names its own (".virus.db.tmp-Ab12Cd" for a
// download, "manifest.pending.json.tmp-Ab12Cd" for the pending manifest; the
// Windows build's "-PID-N-TICKS" suffix too) and last written before
// `before`, so that a download still being written is left alone. Any other
// name stays. FetchAndInstall does this first, with its own start as
// `before`. Returns the names removed.
std::vector<std::string> RemoveLeftoverTemporaries(const std::filesystem::path& folder,
                                                   std::filesystem::file_time_type before);

}  // namespace Halvo::Core

#endif  // HALVO_CORE_DATABASE_UPDATE_H_
