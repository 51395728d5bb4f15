// The signed update format: a publisher's folder holds the database files, a
// manifest listing them (manifest.json) and the manifest's signature
// (manifest.sig). The engine's database folder holds the same manifest for
// the databases it has installed, which every load checks them against.
//
// manifest.json is a JSON object:
//   {"format": "halvo-update-manifest", "formatVersion": 1,
//    "sequence": 42, "created": "2027-01-02T15:04:05Z",
//    "files": [{"name": "virus.db", "version": "1.0.3",
//               "size": 12345, "sha256": "<64 hex digits>"}]}
// The sequence grows with every publication; a client never installs a
// manifest whose sequence is lower than the one it has.
//
// manifest.sig is three lines of text:
//   halvo-update-signature 1
//   key <key id: the first 16 hex digits of the SHA-256 of the public key>
//   ecdsa-p256-sha256 <128 hex digits: r then s>
// over the exact bytes of manifest.json.
//
// A public key is written "halvo-update-key p256 <130 hex digits: the
// uncompressed point>"; a private key file holds that line and
// "private <64 hex digits>".
#ifndef HALVO_COMMON_UPDATE_MANIFEST_H_
#define HALVO_COMMON_UPDATE_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "platform/signing.h"

namespace Halvo::Common {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kManifestSignatureFileName = "manifest.sig";
// An install under way: the manifest that the files being put in place
// match (see core/database_update.h).
inline constexpr std::string_view kPendingManifestFileName = "manifest.pending.json";
inline constexpr std::string_view kPendingSignatureFileName = "manifest.pending.sig";
// Trusted publisher keys, one per line, beside the databases.
inline constexpr std::string_view kTrustedKeysFileName = "trusted-keys.txt";
// Bounds of what a client reads before it has checked anything.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxSignatureBytes = 4096;
inline constexpr std::size_t kMaxManifestFiles = 256;

struct ManifestFile {
    std::string name;     // a plain file name: letters, digits, '.', '_', '-'
    std::string version;  // the database's own version text, may be empty
    std::uint64_t size = 0;
    Platform::Sha256Digest sha256{};
};

struct UpdateManifest {
    std::uint64_t sequence = 0;
    std::string created;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::vector<ManifestFile> files;

    // The entry named `name`, or null.
    const ManifestFile* Find(std::string_view name) const;
};

// Whether `name` may name a file of a manifest: 1 to 64 letters, digits,
// '.', '_' or '-', not starting with '.', and none of the manifest's own
// file names.
bool IsManifestFileName(std::string_view name);

// Parses manifest.json; nullopt with `error` set ("sequence: not a whole
// number", "files[2].name: ...") when it is not one.
std::optional<UpdateManifest> ParseManifest(std::string_view text, std::string& error);
// The manifest's text, as ParseManifest reads it back.
std::string FormatManifest(const UpdateManifest& manifest);

// Lower-case hex and back (nullopt for odd lengths or other characters).
std::string ToHex(const std::uint8_t* bytes, std::size_t size);
std::optional<std::string> FromHex(std::string_view hex);

std::string KeyId(const Platform::EcdsaPublicKey& key);
std::string FormatPublicKey(const Platform::EcdsaPublicKey& key);
// A public key line, or its 130 hex digits alone; nullopt with `error`.
std::optional<Platform::EcdsaPublicKey> ParsePublicKey(std::string_view text, std::string& error);
// The public keys of a trusted-keys text: one per line, '#' comments and
// blank lines ignored; every bad line is named in `errors` and skipped.
std::vector<Platform::EcdsaPublicKey> ParseTrustedKeys(std::string_view text, std::vector<std::string>& errors);

std::string FormatPrivateKey(const Platform::EcdsaKeyPair& key);
std::optional<Platform::EcdsaKeyPair> ParsePrivateKey(std::string_view text, std::string& error);

// manifest.sig's text for `manifest` (its exact bytes) signed with `key`;
// nullopt with `error` when the key cannot sign.
std::optional<std::string> SignManifest(std::string_view manifest, const Platform::EcdsaKeyPair& key,
                                        std::string& error);
// Whether `signature` (manifest.sig's text) is a valid signature of
// `manifest` by one of `trusted`; false with `error` saying why ("signed by
// key 0123abcd..., which is not trusted", "the signature does not match the
// manifest", "manifest.sig: line 2: ...").
bool VerifyManifest(std::string_view manifest, std::string_view signature,
                    const std::vector<Platform::EcdsaPublicKey>& trusted, std::string& error);

// The size and SHA-256 of the file at `path`; nullopt with `error` when it
// cannot be read whole.
struct FileDigest {
    std::uint64_t size = 0;
    Platform::Sha256Digest sha256{};
};
std::optional<FileDigest> DigestFile(const std::filesystem::path& path, std::string& error);

// The manifest in `folder` named `fileName`: nullopt when there is none
// (`error` empty) or it cannot be read or parsed (`error` says why).
std::optional<UpdateManifest> ReadManifest(const std::filesystem::path& folder, std::string_view fileName,
                                           std::string& error);

// The installed manifest's sequence; 0 when there is none or it is damaged.
std::uint64_t InstalledSequence(const std::filesystem::path& folder);

// Why the database `name` of `folder` does not match the installed manifest
// (nor a pending one): its size or SHA-256 differ, or the manifest cannot be
// read; nullopt when it matches, when no manifest lists it (a database with no
// manifest loads as it is), or when the file cannot be read (the load then
// fails and says why).
std::optional<std::string> CheckAgainstManifest(const std::filesystem::path& folder, std::string_view name);

// Records the hand-made database `file` in the manifest of its folder (made
// when missing, with sequence 0; otherwise its entry for the file replaced and
// its sequence kept), so that every load checks the file. False with `error`.
bool RecordInManifest(const std::filesystem::path& file, std::string_view version, std::string& error);

// "2027-01-02T15:04:05Z" for now.
std::string UtcNowText();

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_UPDATE_MANIFEST_H_
