/*
 * Keeps the manifest that lists a signature folder's files with their sizes and SHA-256 digests,
 * together with its detached ECDSA signature and the text forms of the keys. ParseManifest and
 * FormatManifest turn manifest text into an UpdateManifest and back, while SignManifest and
 * VerifyManifest work on the exact bytes of that text, so any reformatting after signing breaks
 * the signature. The folder functions build on these: CheckAgainstManifest compares a file on disk
 * with its entry, and RecordInManifest rewrites the entry and drops the old signature. Failures
 * come back as a false or empty result with the reason in an error text, and in ReadManifest an
 * empty error text means that there is no such file.
 */
#include "common/update_manifest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/engine_files.h"
#include "platform/input_file.h"

namespace Halvo::Common {
namespace {

constexpr std::string_view kFormat = "halvo-update-manifest";
// Compared with a whole trimmed line, whereas the two key prefixes below end in a blank that is
// part of the match.
constexpr std::string_view kSignatureHeader = "halvo-update-signature 1";
constexpr std::string_view kPublicKeyPrefix = "halvo-update-key p256 ";
constexpr std::string_view kPrivateKeyPrefix = "private ";

// Drops '\r' at the end only, which lets files with CRLF line ends parse. The result is a view
// into the caller's text and lives no longer than that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The lines of `text`, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Blank lines are kept, so index + 1 is the line number: "a\n\nb\n" gives "a", "" and "b". A
    // final line end adds no empty line after it.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(Trim(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Writes `out` only when the whole text is good, so a failed call leaves the caller's array as it
// was.
template <std::size_t N>
bool FixedFromHex(std::string_view hex, std::array<std::uint8_t, N>& out) {
    // Exactly two digits per byte, which also guarantees that the copy below finds N bytes.
    if (hex.size() != 2 * N) return false;
    const auto bytes = FromHex(hex);
    if (!bytes) return false;
    std::memcpy(out.data(), bytes->data(), N);
    return true;
}

// "2027-01-02T15:04:05Z" and nothing else.
bool IsUtcTime(std::string_view s) {
    // Each 'd' stands for a digit and any other character for itself. Only this shape is checked,
    // not the range of the month, day or hour.
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    return true;
}

}  // namespace

// The pointer leads into `files`, so adding or removing entries invalidates it. Null when the name
// is not listed; case counts.
const ManifestFile* UpdateManifest::Find(std::string_view name) const {
    for (const ManifestFile& file : files)
        if (file.name == name) return &file;
    return nullptr;
}

bool IsManifestFileName(std::string_view name) {
    // Without a leading dot, "." and ".." are refused, and no slash or backslash passes the
    // character test below, so joining the name to a folder stays directly inside that folder.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    // The manifest, its signature and the key list cannot be entries of a manifest.
    if (name == kManifestFileName || name == kManifestSignatureFileName || name == kTrustedKeysFileName)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // Explicit ASCII ranges, unlike isalnum, do not depend on the locale or on the sign of
        // char.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

std::optional<UpdateManifest> ParseManifest(std::string_view text, std::string& error) {
    if (text.size() > kMaxManifestBytes) {
        error = "longer than " + std::to_string(kMaxManifestBytes) + " bytes";
        return std::nullopt;
    }
    // The last argument turns exceptions off: bad JSON yields a discarded value, which is not an
    // object and so fails the next test.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        error = "not a JSON object";
        return std::nullopt;
    }
    const auto fail = [&](std::string what) {
        error = std::move(what);
        return std::nullopt;
    };
    // Here and below, contains() has to come before the lookup, because operator[] on a const JSON
    // object must not be given a missing key.
    if (!doc.contains("format") || doc["format"] != kFormat) return fail("format: not \"halvo-update-manifest\"");
    // The type test matters beside the comparison: 1.0 equals 1 in a JSON comparison, but is a
    // float and is refused here. Negative numbers fail it too.
    if (!doc.contains("formatVersion") || !doc["formatVersion"].is_number_unsigned() || doc["formatVersion"] != 1)
        return fail("formatVersion: only 1 is known");
    UpdateManifest manifest;
    if (!doc.contains("sequence") || !doc["sequence"].is_number_unsigned())
        return fail("sequence: not a whole number");
    manifest.sequence = doc["sequence"].get<std::uint64_t>();
    if (!doc.contains("created") || !doc["created"].is_string() ||
        !IsUtcTime(doc["created"].get_ref<const std::string&>()))
        return fail("created: not a UTC time YYYY-MM-DDTHH:MM:SSZ");
    manifest.created = doc["created"].get<std::string>();
    if (!doc.contains("files") || !doc["files"].is_array()) return fail("files: not a list");
    const auto& files = doc["files"];
    // The limit also bounds the duplicate check below, which searches all earlier entries for each
    // new one.
    if (files.size() > kMaxManifestFiles)
        return fail("files: more than " + std::to_string(kMaxManifestFiles) + " entries");
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const std::string at = "files[" + std::to_string(i) + "]";
        if (!f.is_object()) return fail(at + ": not an object");
        ManifestFile file;
        if (!f.contains("name") || !f["name"].is_string() || !IsManifestFileName(f["name"].get<std::string>()))
            return fail(at + ".name: not a plain file name (letters, digits, '.', '_', '-')");
        file.name = f["name"].get<std::string>();
        // Find stops at the first match, so a second entry of the same name would never be seen;
        // the manifest is refused instead.
        if (manifest.Find(file.name) != nullptr) return fail(at + ".name: " + file.name + " is listed twice");
        // The version is optional, at most 64 bytes, and is not interpreted here.
        if (f.contains("version")) {
            if (!f["version"].is_string() || f["version"].get_ref<const std::string&>().size() > 64)
                return fail(at + ".version: not a short text");
            file.version = f["version"].get<std::string>();
        }
        if (!f.contains("size") || !f["size"].is_number_unsigned()) return fail(at + ".size: not a whole number");
        file.size = f["size"].get<std::uint64_t>();
        if (!f.contains("sha256") || !f["sha256"].is_string() ||
            !FixedFromHex(f["sha256"].get_ref<const std::string&>(), file.sha256))
            return fail(at + ".sha256: not 64 hex digits");
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

std::string FormatManifest(const UpdateManifest& manifest) {
    // The ordered JSON type keeps the keys in the order they are set; the plain one would sort
    // them by name.
    nlohmann::ordered_json doc;
    doc["format"] = kFormat;
    doc["formatVersion"] = 1;
    doc["sequence"] = manifest.sequence;
    doc["created"] = manifest.created;
    doc["files"] = nlohmann::ordered_json::array();
    for (const ManifestFile& file : manifest.files)
        doc["files"].push_back({{"name", file.name},
                                {"version", file.version},
                                {"size", file.size},
                                {"sha256", ToHex(file.sha256.data(), file.sha256.size())}});
    // Strings in the manifest must be valid UTF-8, since dump throws on others. The returned text
    // is what gets signed, including its indentation and final line end.
    return doc.dump(2) + "\n";
}

// Always lower case, high half of the byte first: 0xA7 becomes "a7". VerifyManifest relies on the
// case when it compares key IDs.
std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Takes either case. An empty text gives an empty string, not a failure; an odd length or any
// other character gives nullopt.
std::optional<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(hex[2 * i]);
        const int lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The shift binds tighter than the or: for "a7", 10 << 4 | 7 is 167, or 0xA7.
        out[i] = static_cast<char>(hi << 4 | lo);
    }
    return out;
}

// The ID is the first 8 bytes of the SHA-256 of the raw key, written as 16 hex digits. It only
// selects a key; the signature check itself uses the full key.
std::string KeyId(const Platform::EcdsaPublicKey& key) {
    const auto digest =
        Platform::Sha256Of(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return ToHex(digest.data(), 8);
}

std::string FormatPublicKey(const Platform::EcdsaPublicKey& key) {
    return std::string(kPublicKeyPrefix) + ToHex(key.data(), key.size());
}

std::optional<Platform::EcdsaPublicKey> ParsePublicKey(std::string_view text, std::string& error) {
    text = Trim(text);
    // The prefix may be missing, so 130 bare hex digits are accepted as well.
    if (text.starts_with(kPublicKeyPrefix)) text = Trim(text.substr(kPublicKeyPrefix.size()));
    Platform::EcdsaPublicKey key{};
    // 0x04 marks an uncompressed point: that byte, then 32 bytes each for X and Y, 65 bytes in
    // all.
    if (!FixedFromHex(text, key) || key[0] != 0x04) {
        error = "not a P-256 public key (\"halvo-update-key p256 \" and 130 hex digits starting 04)";
        return std::nullopt;
    }
    return key;
}

// A bad line does not stop the parse: the good keys are returned beside the errors, and the caller
// decides whether errors matter.
std::vector<Platform::EcdsaPublicKey> ParseTrustedKeys(std::string_view text, std::vector<std::string>& errors) {
    std::vector<Platform::EcdsaPublicKey> keys;
    const auto lines = Lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty() || lines[i].front() == '#') continue;
        std::string error;
        if (auto key = ParsePublicKey(lines[i], error))
            keys.push_back(*key);
        else
            errors.push_back("line " + std::to_string(i + 1) + ": " + error);
    }
    return keys;
}

// ParsePrivateKey reads this layout back and skips the first line as a comment.
std::string FormatPrivateKey(const Platform::EcdsaKeyPair& key) {
    return "# Halvo update signing key: keep this file secret.\n" + FormatPublicKey(key.publicKey) + "\n" +
           std::string(kPrivateKeyPrefix) + ToHex(key.privateKey.data(), key.privateKey.size()) + "\n";
}

// The two lines may come in either order, and a repeated one replaces the earlier. Unlike in the
// trusted key list, one unknown or malformed line refuses the whole file.
std::optional<Platform::EcdsaKeyPair> ParsePrivateKey(std::string_view text, std::string& error) {
    Platform::EcdsaKeyPair key;
    bool havePublic = false;
    bool havePrivate = false;
    for (std::string_view line : Lines(text)) {
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with(kPublicKeyPrefix)) {
            auto pub = ParsePublicKey(line, error);
            if (!pub) return std::nullopt;
            key.publicKey = *pub;
            havePublic = true;
        } else if (line.starts_with(kPrivateKeyPrefix)) {
            if (!FixedFromHex(Trim(line.substr(kPrivateKeyPrefix.size())), key.privateKey)) {
                error = "the private line does not hold 64 hex digits";
                return std::nullopt;
            }
            havePrivate = true;
        } else {
            error = "not a line of a key file";
            return std::nullopt;
        }
    }
    // Reached with both flags unset for an empty file, and with only one set when half of the pair
    // is missing.
    if (!havePublic || !havePrivate) {
        error = "not a private key file (made by halvo db keygen)";
        return std::nullopt;
    }
    return key;
}

// Signs the bytes exactly as given and returns three lines (header, key ID, signature in hex), the
// form that VerifyManifest expects.
std::optional<std::string> SignManifest(std::string_view manifest, const Platform::EcdsaKeyPair& key,
                                        std::string& error) {
    Platform::EcdsaSignature signature{};
    if (const std::error_code ec = Platform::SignEcdsa(key, manifest, signature)) {
        error = ec == std::errc::invalid_argument ? "the key is not a valid P-256 key pair"
                                                  : "signing failed: " + ec.message();
        return std::nullopt;
    }
    return std::string(kSignatureHeader) + "\nkey " + KeyId(key.publicKey) + "\necdsa-p256-sha256 " +
           ToHex(signature.data(), signature.size()) + "\n";
}

bool VerifyManifest(std::string_view manifest, std::string_view signature,
                    const std::vector<Platform::EcdsaPublicKey>& trusted, std::string& error) {
    // Checked before the text is split, so an oversized input costs no further work.
    if (signature.size() > kMaxSignatureBytes) {
        error = "manifest.sig: longer than " + std::to_string(kMaxSignatureBytes) + " bytes";
        return false;
    }
    const auto lines = Lines(signature);
    std::vector<std::string_view> used;
    for (std::string_view line : lines)
        if (!line.empty()) used.push_back(line);
    constexpr std::string_view keyPrefix = "key ";
    constexpr std::string_view sigPrefix = "ecdsa-p256-sha256 ";
    Platform::EcdsaSignature value{};
    // The count is tested first, which makes the indexing after it valid. Blank lines were dropped
    // above, but a fourth line with content refuses the file.
    if (used.size() != 3 || used[0] != kSignatureHeader || !used[1].starts_with(keyPrefix) ||
        !used[2].starts_with(sigPrefix) || !FixedFromHex(Trim(used[2].substr(sigPrefix.size())), value)) {
        error = "manifest.sig: not a signature file (\"halvo-update-signature 1\", \"key ID\", "
                "\"ecdsa-p256-sha256 HEX\")";
        return false;
    }
    const std::string_view id = Trim(used[1].substr(keyPrefix.size()));
    for (const Platform::EcdsaPublicKey& key : trusted) {
        // Compared as text with the lower-case output of KeyId, so an ID written in upper case
        // matches no key.
        if (KeyId(key) != id) continue;
        if (Platform::VerifyEcdsa(key, manifest, value)) return true;
        // Once a key has the named ID its verdict is final, and no other key is tried.
        error = "the signature does not match the manifest (key " + std::string(id) + ")";
        return false;
    }
    // Also the outcome when the list of trusted keys is empty.
    error = "signed by key " + std::string(id) + ", which is not trusted";
    return false;
}

}  // namespace Halvo::Common

namespace Halvo::Common {

std::optional<FileDigest> DigestFile(const std::filesystem::path& path, std::string& error) {
    Platform::InputFile file;
    if (const std::error_code ec = file.Open(path)) {
        error = path.filename().string() + ": cannot be read: " + ec.message();
        return std::nullopt;
    }
    FileDigest digest;
    // The size is taken before reading and compared with the bytes actually read, so a file that
    // grows or shrinks meanwhile is refused.
    if (const std::error_code ec = file.Size(digest.size)) {
        error = path.filename().string() + ": cannot be read: " + ec.message();
        return std::nullopt;
    }
    Platform::Sha256 sha;
    std::string buffer(1 << 16, '\0');
    std::uint64_t done = 0;
    for (;;) {
        std::error_code ec;
        const auto n = file.Read(buffer.data(), buffer.size(), ec);
        // No value means a read error, with the reason in `ec`; zero bytes means the end of the
        // file.
        if (!n) {
            error = path.filename().string() + ": cannot be read: " + ec.message();
            return std::nullopt;
        }
        if (*n == 0) break;
        // A read may return less than the 64 KiB buffer, so only the first *n bytes count.
        sha.Update(std::string_view(buffer.data(), *n));
        done += *n;
    }
    if (done != digest.size) {
        error = path.filename().string() + ": changed while being read";
        return std::nullopt;
    }
    digest.sha256 = sha.Finish();
    return digest;
}

std::optional<UpdateManifest> ReadManifest(const std::filesystem::path& folder, std::string_view fileName,
                                           std::string& error) {
    // Cleared first because callers tell a missing manifest from an unreadable one by whether this
    // is empty.
    error.clear();
    std::string text;
    const std::error_code ec = Platform::ReadStateFile(folder / std::string(fileName), kMaxManifestBytes, text);
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    if (ec) {
        error = std::string(fileName) + ": " + Platform::StateFileErrorText(ec);
        return std::nullopt;
    }
    auto manifest = ParseManifest(text, error);
    if (!manifest) error = std::string(fileName) + " is damaged: " + error;
    return manifest;
}

std::uint64_t InstalledSequence(const std::filesystem::path& folder) {
    std::string error;
    const auto manifest = ReadManifest(folder, kManifestFileName, error);
    // A missing, unreadable or damaged manifest gives 0, as does a manifest whose sequence is 0;
    // the reason is dropped.
    return manifest ? manifest->sequence : 0;
}

// nullopt means there is nothing to object to; a text says why the file, or the installed manifest
// itself, is not acceptable.
std::optional<std::string> CheckAgainstManifest(const std::filesystem::path& folder, std::string_view name) {
    std::string error;
    const auto installed = ReadManifest(folder, kManifestFileName, error);
    if (!installed && !error.empty()) return error;
    // Kept apart from `error`, so a pending manifest that is missing or damaged does not fail the
    // check and merely offers no alternative entry.
    std::string pendingError;
    const auto pending = ReadManifest(folder, kPendingManifestFileName, pendingError);
    const ManifestFile* expected = installed ? installed->Find(name) : nullptr;
    const ManifestFile* alternative = pending ? pending->Find(name) : nullptr;
    // A name that neither manifest lists passes unchecked, as does any name when there are no
    // manifests.
    if (expected == nullptr && alternative == nullptr) return std::nullopt;
    // A file that cannot be read is left to the load, which says why.
    const auto digest = DigestFile(folder / std::string(name), error);
    if (!digest) return std::nullopt;
    const auto matches = [&](const ManifestFile* entry) {
        return entry != nullptr && entry->size == digest->size && entry->sha256 == digest->sha256;
    };
    // Matching either manifest is enough, so a folder with some files already replaced and others
    // not yet still passes.
    if (matches(expected) || matches(alternative)) return std::nullopt;
    // At least one of the two is set, as the earlier return handled neither. The installed entry
    // is preferred for the message.
    const ManifestFile& entry = expected != nullptr ? *expected : *alternative;
    // A size difference is reported first: a 900-byte file listed with 1000 gives "900 bytes where
    // the manifest says 1000". Past this point the sizes agree, so the digests differ.
    if (entry.size != digest->size)
        return std::string(name) + " does not match its manifest: " + std::to_string(digest->size) +
               " bytes where the manifest says " + std::to_string(entry.size);
    return std::string(name) + " does not match its manifest: its SHA-256 is " +
           ToHex(digest->sha256.data(), digest->sha256.size()) + " where the manifest says " +
           ToHex(entry.sha256.data(), entry.sha256.size());
}

bool RecordInManifest(const std::filesystem::path& file, std::string_view version, std::string& error) {
    // A bare name such as "virus.db" has an empty parent path; the manifest is then the one in the
    // current folder.
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    const std::string name = file.filename().string();
    if (!IsManifestFileName(name)) {
        error = name + ": a manifest can list only plain file names (letters, digits, '.', '_', '-')";
        return false;
    }
    auto manifest = ReadManifest(folder, kManifestFileName, error);
    if (!manifest) {
        // Only a missing manifest is started anew. One that cannot be read or parsed stops the
        // call, so its other entries are not overwritten.
        if (!error.empty()) return false;
        manifest.emplace();
    }
    const auto digest = DigestFile(file, error);
    if (!digest) return false;
    ManifestFile entry{name, std::string(version), digest->size, digest->sha256};
    auto& files = manifest->files;
    // Removing the old entry before appending keeps names unique, as ParseManifest demands. An
    // updated file therefore moves to the end of the list, and the sequence number stays as it
    // was.
    files.erase(std::remove_if(files.begin(), files.end(), [&](const ManifestFile& f) { return f.name == name; }),
                files.end());
    files.push_back(std::move(entry));
    manifest->created = UtcNowText();
    // Written before the signature is removed: if writing fails, the function returns with the
    // signature file untouched.
    if (const std::error_code ec =
            Platform::WriteFileAtomically(folder / std::string(kManifestFileName), FormatManifest(*manifest))) {
        error = std::string(kManifestFileName) + ": cannot be written: " + ec.message();
        return false;
    }
    // A signature of an earlier manifest no longer describes this one.
    std::error_code ignored;
    // The result is ignored because there is often no signature to remove. One left behind would
    // fail VerifyManifest, since the manifest's bytes have changed.
    std::filesystem::remove(folder / std::string(kManifestSignatureFileName), ignored);
    return true;
}

std::string UtcNowText() {
    const std::tm utc = Platform::ToUtcTime(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    // The text takes 20 characters and a terminator, in the shape that IsUtcTime requires, so
    // ParseManifest accepts it as `created`.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace Halvo::Common
