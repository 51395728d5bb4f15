#include "core/database_update.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <type_traits>

#include "common/update_manifest.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/file_move.h"

namespace Halvo::Core {
namespace {

namespace Common = Halvo::Common;

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// The host part of an http:// address ("127.0.0.1", "[::1]", "localhost").
std::string HostOf(std::string_view rest) {
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted decimal.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        const std::size_t end = std::min(host.find('.', at), host.size());
        const std::string_view part(host.data() + at, end - at);
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

// The address of `name` in the publisher folder at `server`.
std::string Join(const std::string& server, std::string_view name) {
    return server.ends_with('/') ? server + std::string(name) : server + "/" + std::string(name);
}

// GETs a small file whole; nullopt with `error`.
std::optional<std::string> FetchSmall(const UpdateSource& source, std::string_view name, std::uint64_t limit,
                                      std::string& error) {
    Platform::HttpOptions options = source.http;
    options.maxBytes = limit;
    std::string body;
    const std::string url = Join(source.server, name);
    const auto result = Platform::HttpGet(url, options, [&](std::string_view piece) {
        if (source.cancelled && source.cancelled()) return false;
        body.append(piece);
        return true;
    });
    if (!result.error.empty()) {
        error = url + ": " + result.error;
        return std::nullopt;
    }
    if (result.status != 200) {
        error = url + ": the server answered " + std::to_string(result.status);
        return std::nullopt;
    }
    return body;
}

// One database being fetched into a temporary file beside its final name.
struct Download {
    const Common::ManifestFile* entry = nullptr;
    std::unique_ptr<Platform::NewFile> file;
    std::string before;  // the installed version, for the outcome
};

// Fetches `entry` into `download.file`, checking its size and hash.
bool FetchFile(const UpdateSource& source, const std::filesystem::path& folder, Download& download,
               std::string& error) {
    const Common::ManifestFile& entry = *download.entry;
    const std::string url = Join(source.server, entry.name);
    if (entry.size > source.http.maxBytes) {
        error = url + ": " + std::to_string(entry.size) + " bytes, more than the " +
                std::to_string(source.http.maxBytes) + " allowed (update.maxDownloadSize)";
        return false;
    }
    download.file = std::make_unique<Platform::NewFile>();
    if (const std::error_code ec = download.file->Create(folder / entry.name)) {
        error = entry.name + ": cannot be written in " + folder.string() + ": " + ec.message();
        return false;
    }
    Platform::HttpOptions options = source.http;
    options.maxBytes = entry.size;
    Platform::Sha256 sha;
    std::uint64_t received = 0;
    std::error_code writeError;
    const auto result = Platform::HttpGet(url, options, [&](std::string_view piece) {
        if (source.cancelled && source.cancelled()) return false;
        if ((writeError = download.file->Write(piece))) return false;
        sha.Update(piece);
        received += piece.size();
        return true;
    });
    if (writeError) {
        error = entry.name + ": cannot be written in " + folder.string() + ": " + writeError.message();
        return false;
    }
    if (!result.error.empty()) {
        error = url + ": " + (result.error == "the body is longer than " + std::to_string(entry.size) + " bytes"
                                  ? "longer than the " + std::to_string(entry.size) + " bytes the manifest says"
                                  : result.error);
        return false;
    }
    if (result.status != 200) {
        error = url + ": the server answered " + std::to_string(result.status);
        return false;
    }
    if (received != entry.size) {
        error = url + ": " + std::to_string(received) + " bytes where the manifest says " + std::to_string(entry.size);
        return false;
    }
    if (sha.Finish() != entry.sha256) {
        error = url + ": its SHA-256 differs from the manifest's";
        return false;
    }
    // Readable by every user, as a database installed by hand is.
    Platform::FileProtection protection;
    protection.mode = 0644;
    if (const std::error_code ec = download.file->Apply(protection)) {
        error = entry.name + ": cannot be written in " + folder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The file name of `path` when it is all ASCII (every name the updater
// gives is), else empty.
std::string AsciiName(const std::filesystem::path& path) {
    using Unit = std::make_unsigned_t<std::filesystem::path::value_type>;
    const std::filesystem::path name = path.filename();
    std::string out;
    for (const auto c : name.native()) {
        const auto unit = static_cast<Unit>(c);
        if (unit == 0 || unit >= 0x80) return {};
        out.push_back(static_cast<char>(unit));
    }
    return out;
}

bool AllOf(std::string_view text, bool (*test)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// The suffixes of the temporary names beside a file: six letters or digits
// (mkostemp's) or three numbers joined by '-' (the Windows build's).
bool IsTemporarySuffix(std::string_view suffix) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (suffix.size() == 6 && AllOf(suffix, alnum)) return true;
    const std::size_t first = suffix.find('-');
    const std::size_t second = first == std::string_view::npos ? first : suffix.find('-', first + 1);
    return second != std::string_view::npos && AllOf(suffix.substr(0, first), digit) &&
           AllOf(suffix.substr(first + 1, second - first - 1), digit) && AllOf(suffix.substr(second + 1), digit);
}

// Whether `name` is one the updater gives its temporary files: a download
// (".NAME.tmp-SUFFIX" for a file a manifest may list) or the pending
// manifest and its signature ("manifest.pending.json.tmp-SUFFIX").
bool IsUpdaterTemporary(std::string_view name) {
    const std::size_t at = name.rfind(".tmp-");
    if (at == std::string_view::npos || !IsTemporarySuffix(name.substr(at + 5))) return false;
    const std::string_view base = name.substr(0, at);
    if (base == Common::kPendingManifestFileName || base == Common::kPendingSignatureFileName) return true;
    return base.size() > 1 && base[0] == '.' && Common::IsManifestFileName(base.substr(1));
}

}  // namespace

bool CheckServerAddress(std::string_view address, std::string& error) {
    const std::string lower = LowerAscii(address);
    if (lower.starts_with("https://") && lower.size() > 8) return true;
    if (lower.starts_with("http://")) {
        if (IsLoopbackHost(HostOf(std::string_view(lower).substr(7)))) return true;
        error = "update server " + std::string(address) +
                ": plain http:// is allowed only to this machine (127.0.0.1, [::1], localhost); use https://";
        return false;
    }
    error = "update server " + std::string(address) + ": not an https:// address";
    return false;
}

UpdateOutcome FetchAndInstall(const UpdateSource& source, const std::filesystem::path& folder) {
    // What a killed update left is older than this one.
    RemoveLeftoverTemporaries(folder, std::filesystem::file_time_type::clock::now());
    UpdateOutcome outcome;
    outcome.installedSequence = Common::InstalledSequence(folder);
    if (!CheckServerAddress(source.server, outcome.error)) return outcome;
    if (source.keys.empty()) {
        outcome.error = "no publisher key is trusted (update.trustedKeys, or " +
                        std::string(Common::kTrustedKeysFileName) + " beside the database)";
        return outcome;
    }
    std::string error;
    const auto manifestText = FetchSmall(source, Common::kManifestFileName, Common::kMaxManifestBytes, error);
    if (!manifestText) {
        outcome.error = error;
        return outcome;
    }
    const auto signature = FetchSmall(source, Common::kManifestSignatureFileName, Common::kMaxSignatureBytes, error);
    if (!signature) {
        outcome.error = error;
        return outcome;
    }
    if (!Common::VerifyManifest(*manifestText, *signature, source.keys, error)) {
        outcome.error = Join(source.server, Common::kManifestFileName) + ": " + error;
        return outcome;
    }
    const auto manifest = Common::ParseManifest(*manifestText, error);
    if (!manifest) {
        outcome.error = Join(source.server, Common::kManifestFileName) + ": " + error;
        return outcome;
    }
    outcome.sequence = manifest->sequence;
    if (manifest->sequence < outcome.installedSequence) {
        outcome.error = "the server offers sequence " + std::to_string(manifest->sequence) +
                        ", older than the installed " + std::to_string(outcome.installedSequence) +
                        "; refused (no rollback)";
        return outcome;
    }
    // Only the files that differ from those in place are fetched.
    std::string installedError;
    const auto installed = Common::ReadManifest(folder, Common::kManifestFileName, installedError);
    std::vector<Download> downloads;
    for (const Common::ManifestFile& entry : manifest->files) {
        std::string ignored;
        const auto present = Common::DigestFile(folder / entry.name, ignored);
        if (present && present->size == entry.size && present->sha256 == entry.sha256) continue;
        Download download;
        download.entry = &entry;
        if (installed)
            if (const auto* old = installed->Find(entry.name)) download.before = old->version;
        downloads.push_back(std::move(download));
    }
    // The same sequence again: nothing to do, unless a file in place is not
    // the one it names (damaged), which is fetched again.
    if (manifest->sequence == outcome.installedSequence && outcome.installedSequence != 0 && downloads.empty()) {
        outcome.kind = UpdateOutcome::Kind::kUpToDate;
        return outcome;
    }
    for (Download& download : downloads) {
        if (!FetchFile(source, folder, download, error)) {
            outcome.error = error;
            return outcome;  // the temporary files go with `downloads`
        }
    }

    // Everything is here and checked: the pending manifest first, then the
    // files, then the manifest.
    const auto pendingPath = folder / std::string(Common::kPendingManifestFileName);
    const auto pendingSigPath = folder / std::string(Common::kPendingSignatureFileName);
    if (std::error_code ec = Platform::WriteFileAtomically(pendingSigPath, *signature);
        ec || (ec = Platform::WriteFileAtomically(pendingPath, *manifestText))) {
        RemoveQuietly(pendingPath);
        RemoveQuietly(pendingSigPath);
        outcome.error = "the manifest cannot be written in " + folder.string() + ": " + ec.message();
        return outcome;
    }
    for (Download& download : downloads) {
        if (const std::error_code ec = download.file->Commit(true)) {
            // The files already renamed match the pending manifest, which
            // stays so that they load; the next start settles it.
            outcome.error = download.entry->name + ": cannot be put in place: " + ec.message();
            return outcome;
        }
        const std::string version = download.entry->version.empty() ? "?" : download.entry->version;
        outcome.changed.push_back(download.entry->name + " " +
                                  (download.before.empty() ? version : download.before + " -> " + version));
    }
    std::error_code ec;
    std::filesystem::rename(pendingSigPath, folder / std::string(Common::kManifestSignatureFileName), ec);
    if (!ec) std::filesystem::rename(pendingPath, folder / std::string(Common::kManifestFileName), ec);
    if (!ec) ec = Platform::SyncFolder(folder);
    if (ec) {
        outcome.error = "the manifest cannot be put in place in " + folder.string() + ": " + ec.message();
        return outcome;
    }
    outcome.kind = UpdateOutcome::Kind::kInstalled;
    return outcome;
}

std::vector<std::string> RemoveLeftoverTemporaries(const std::filesystem::path& folder,
                                                   std::filesystem::file_time_type before) {
    std::vector<std::string> removed;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = AsciiName(entry.path());
        if (!IsUpdaterTemporary(name)) continue;
        std::error_code statusError;
        // The entry itself, not what a link names.
        if (!entry.is_regular_file(statusError) || entry.is_symlink(statusError)) continue;
        const auto written = std::filesystem::last_write_time(entry.path(), statusError);
        if (statusError || written >= before) continue;
        // remove() takes the name away; a link put there meanwhile is
        // removed as a link, its target untouched.
        if (std::filesystem::remove(entry.path(), statusError) && !statusError) removed.push_back(name);
    }
    return removed;
}

void RecoverInterruptedUpdate(const std::filesystem::path& folder) {
    RemoveLeftoverTemporaries(folder, std::filesystem::file_time_type::clock::now());
    std::string error;
    const auto pending = Common::ReadManifest(folder, Common::kPendingManifestFileName, error);
    const auto pendingPath = folder / std::string(Common::kPendingManifestFileName);
    const auto pendingSigPath = folder / std::string(Common::kPendingSignatureFileName);
    if (pending) {
        bool complete = true;
        for (const Common::ManifestFile& entry : pending->files) {
            const auto digest = Common::DigestFile(folder / entry.name, error);
            if (!digest || digest->size != entry.size || digest->sha256 != entry.sha256) complete = false;
        }
        std::error_code ec;
        if (complete) {
            std::filesystem::rename(pendingSigPath, folder / std::string(Common::kManifestSignatureFileName), ec);
            std::filesystem::rename(pendingPath, folder / std::string(Common::kManifestFileName), ec);
            (void)Platform::SyncFolder(folder);
            return;
        }
        // Some file is still the old one: the old manifest describes it
        // (and the pending one the files already renamed, which the next
        // update replaces or keeps).
        return;
    }
    if (!error.empty()) {
        // A pending manifest cut while being written was never used.
        RemoveQuietly(pendingPath);
        RemoveQuietly(pendingSigPath);
    }
}

}  // namespace Halvo::Core
