// halvo db keygen|sign|publish: the publisher's side of signature updates.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "common/signature_file.h"
#include "common/update_manifest.h"
#include "platform/atomic_file.h"
#include "platform/engine_files.h"
#include "platform/paths.h"
#include "platform/signing.h"

namespace HalvoCli {
namespace {

namespace Common = Halvo::Common;
namespace Platform = Halvo::Platform;
namespace fs = std::filesystem;

// Makes a publisher's key pair, signs a manifest, and fills a folder with databases, a manifest
// and its signature. The small helpers at the top report their own failure and return an empty
// optional, so a command only tests the result and finishes with kExitError. Signing and
// publishing share WriteSignature, which works on the exact text of the manifest. Publishing
// depends on its order of writes: the databases, then the signature, then the manifest that makes
// them current.
std::optional<fs::path> NativeArg(Report& report, const std::string& arg) {
    auto native = Platform::ToNative(ToUtf16(arg));
    if (!native) report.Error(arg, "the path has no place on this machine");
    return native;
}

// Errors name the argument as the user typed it, while the file is opened by its native path.
// `limit` is passed on as the bound on what is read.
std::optional<std::string> ReadText(Report& report, const std::string& arg, const fs::path& path,
                                    std::size_t limit) {
    std::string text;
    if (const std::error_code ec = Platform::ReadStateFile(path, limit, text)) {
        report.Error(arg, "cannot be read: " + Platform::StateFileErrorText(ec));
        return std::nullopt;
    }
    return text;
}

// Resolves the path, reads the text and parses the key. Each step reports its own error under the
// same argument, so a caller that gets an empty result must not report again.
std::optional<Platform::EcdsaKeyPair> ReadKey(Report& report, const std::string& arg) {
    const auto path = NativeArg(report, arg);
    if (!path) return std::nullopt;
    const auto text = ReadText(report, arg, *path, 4096);
    if (!text) return std::nullopt;
    std::string error;
    auto key = Common::ParsePrivateKey(*text, error);
    if (!key) report.Error(arg, error);
    return key;
}

// The path is checked before a key is made, and the private file is written before the public one.
// Once the private file exists the run goes on to its end, even if the public file fails, so that
// the key it made is still reported.
int RunKeygen(const std::string& output) {
    Report report("db keygen");
    const auto path = NativeArg(report, output);
    if (!path) return report.Finish(kExitError);
    Platform::EcdsaKeyPair key;
    if (const std::error_code ec = Platform::GenerateEcdsaKey(key)) {
        report.Error("", "no key could be made: " + ec.message());
        return report.Finish(kExitError);
    }
    // The private key goes only where nothing is yet, readable by its owner
    // alone; the public one beside it, for the clients.
    if (const std::error_code ec = Platform::CreatePrivateFileAtomically(*path, Common::FormatPrivateKey(key))) {
        report.Error(output, ec == std::errc::file_exists ? "exists already; a key is never overwritten"
                                                          : "cannot be written: " + ec.message());
        return report.Finish(kExitError);
    }
    const std::string publicLine = Common::FormatPublicKey(key.publicKey);
    fs::path publicPath = *path;
    // Appends to the whole name instead of replacing the extension: publisher.key gives
    // publisher.key.pub.
    publicPath += ".pub";
    // No return here: the public key line is still shown and put in the JSON, so it can be taken
    // from there. The error recorded makes the last line of the function end with kExitError.
    if (const std::error_code ec = Platform::WriteFileAtomically(publicPath, publicLine + "\n"))
        report.Error(publicPath.string(), "cannot be written: " + ec.message());
    report.Doc()["keyId"] = Common::KeyId(key.publicKey);
    report.Doc()["publicKey"] = publicLine;
    report.Doc()["privateKeyFile"] = path->string();
    report.Doc()["publicKeyFile"] = publicPath.string();
    if (!Output().json && !Output().quiet)
        std::cout << "Private key: " << Printable(path->string()) << " (keep it secret)\n"
                  << "Public key:  " << Printable(publicPath.string()) << "\n"
                  << publicLine << "\n";
    return report.Finish(report.HasErrors() ? kExitError : kExitClean);
}

// Writes manifest.sig beside `manifestPath` for its exact bytes.
bool WriteSignature(Report& report, const fs::path& manifestPath, const std::string& manifest,
                    const Platform::EcdsaKeyPair& key) {
    std::string error;
    // An empty result comes with its reason in `error`; nothing has been written at that point.
    const auto signature = Common::SignManifest(manifest, key, error);
    if (!signature) {
        report.Error("", error);
        return false;
    }
    // The signature has a fixed name in the manifest's folder, whatever the manifest itself is
    // called: /srv/up/draft.json gets /srv/up/manifest.sig.
    const fs::path sigPath = manifestPath.parent_path() / std::string(Common::kManifestSignatureFileName);
    if (const std::error_code ec = Platform::WriteFileAtomically(sigPath, *signature)) {
        report.Error(sigPath.string(), "cannot be written: " + ec.message());
        return false;
    }
    report.Doc()["signature"] = sigPath.string();
    report.Doc()["keyId"] = Common::KeyId(key.publicKey);
    return true;
}

// Checks that the file parses as a manifest, then signs it as it stands. The manifest is only
// read; the one file written is the signature beside it.
int RunSign(const std::string& keyFile, const std::string& manifestArg) {
    Report report("db sign");
    const auto key = ReadKey(report, keyFile);
    // Resolved before the key is tested, so a bad key and a bad manifest path are both reported in
    // one run.
    const auto path = NativeArg(report, manifestArg);
    if (!key || !path) return report.Finish(kExitError);
    const auto text = ReadText(report, manifestArg, *path, Common::kMaxManifestBytes);
    if (!text) return report.Finish(kExitError);
    std::string error;
    // Parsing serves only as a check and its result is dropped. The text as read is what gets
    // signed, because formatting it anew could change bytes and the signature would no longer fit
    // the file on disk.
    if (!Common::ParseManifest(*text, error)) {
        report.Error(manifestArg, "not a manifest: " + error);
        return report.Finish(kExitError);
    }
    if (!WriteSignature(report, *path, *text, *key)) return report.Finish(kExitError);
    if (!Output().json && !Output().quiet)
        std::cout << "Signed " << Printable(path->string()) << " with key " << Common::KeyId(key->publicKey) << "\n";
    return report.Finish(kExitClean);
}

// Filled by the option parser and read by RunPublish when the command runs.
struct PublishOptions {
    std::string folder;
    std::string key;
    std::vector<std::string> files;
    std::uint64_t sequence = 0;  // 0: one more than the folder's manifest
};

// Settles the sequence number first, then copies the files one by one while collecting their
// manifest entries, and writes signature and manifest only if no file failed. Databases copied
// before a failure stay in the folder, but the manifest there is still the previous one.
int RunPublish(const PublishOptions& options) {
    Report report("db publish");
    const auto key = ReadKey(report, options.key);
    const auto folder = NativeArg(report, options.folder);
    if (!key || !folder) return report.Finish(kExitError);
    std::error_code ec;
    // Makes missing parents too. A folder that is already there is not an error, which is why only
    // `ec` is looked at.
    fs::create_directories(*folder, ec);
    if (ec) {
        report.Error(options.folder, "cannot be made: " + ec.message());
        return report.Finish(kExitError);
    }
    std::string error;
    const auto previous = Common::ReadManifest(*folder, Common::kManifestFileName, error);
    // No manifest and no error text means a first publication. With an error text the last
    // sequence is unknown, and going on would start again at 1, so the run stops.
    if (!previous && !error.empty()) {
        report.Error(options.folder, error);
        return report.Finish(kExitError);
    }
    Common::UpdateManifest manifest;
    const std::uint64_t last = previous ? previous->sequence : 0;
    // With a published sequence of 7 the default is 8; with no manifest `last` is 0 and the
    // default is 1. Giving --sequence 0 is the same as leaving it out.
    manifest.sequence = options.sequence != 0 ? options.sequence : last + 1;
    // With 7 published, 7 is refused while 8 and 20 pass, so gaps are allowed. It also catches the
    // default wrapping round: after the largest 64-bit number, last + 1 is 0, which is not above
    // it.
    if (manifest.sequence <= last) {
        report.Error(options.folder, "--sequence " + std::to_string(manifest.sequence) +
                                         " is not above the published " + std::to_string(last) +
                                         ": clients would refuse it");
        return report.Finish(kExitError);
    }
    manifest.created = Common::UtcNowText();
    // A bad file is reported and passed over instead of ending the run, so one run names the
    // problems of all the files given.
    for (const std::string& arg : options.files) {
        const auto source = NativeArg(report, arg);
        if (!source) continue;
        // Only the last part of the path is published: /build/out/virus.db becomes virus.db in the
        // folder.
        const std::string name = source->filename().string();
        if (!Common::IsManifestFileName(name)) {
            report.Error(arg, "a published file needs a plain name (letters, digits, '.', '_', '-')");
            continue;
        }
        // Folders are dropped from the names, so a/virus.db and b/virus.db clash here; without
        // this test the second would replace the first.
        if (manifest.Find(name) != nullptr) {
            report.Error(arg, name + " is named twice");
            continue;
        }
        // Read once into memory: the size, the hash and the copy written below all come from these
        // same bytes, so the entry fits the published file even if the source changes meanwhile.
        const auto bytes = ReadText(report, arg, *source, Common::kMaxDatabaseFileBytes);
        if (!bytes) continue;
        Common::ManifestFile entry;
        entry.name = name;
        entry.size = bytes->size();
        entry.sha256 = Platform::Sha256Of(*bytes);
        Common::SignatureFile parsed;
        // Reads the source again by its path, just to learn the version. If that fails, the entry
        // keeps its default version and the file is still published.
        if (Common::ReadDatabaseFile(ToUtf16(source->string()), parsed, error)) entry.version = Common::VersionText(parsed.versionNumber);
        // The databases go in first; the manifest that names them last.
        if (const std::error_code wec = Platform::WriteFileAtomically(*folder / name, *bytes)) {
            report.Error((*folder / name).string(), "cannot be written: " + wec.message());
            continue;
        }
        // Must come before the next line, which moves the entry away. The first push_back turns
        // the missing "files" value into a list.
        report.Doc()["files"].push_back({{"name", name}, {"version", entry.version}, {"size", entry.size}});
        manifest.files.push_back(std::move(entry));
    }
    if (report.HasErrors()) return report.Finish(kExitError);
    // Each pass of the loop either reports an error or adds an entry, so after the test above this
    // can only mean that no file was given.
    if (manifest.files.empty()) {
        report.Error("", "no database file given");
        return report.Finish(kExitError);
    }
    // This one string is both signed and written, so the two cannot differ by a byte.
    const std::string text = Common::FormatManifest(manifest);
    const fs::path manifestPath = *folder / std::string(Common::kManifestFileName);
    // The signature of the new manifest is in place before the manifest
    // itself: a client reading between the two sees the old manifest with
    // a signature that does not match, and refuses it.
    if (!WriteSignature(report, manifestPath, text, *key)) return report.Finish(kExitError);
    if (const std::error_code wec = Platform::WriteFileAtomically(manifestPath, text)) {
        report.Error(manifestPath.string(), "cannot be written: " + wec.message());
        return report.Finish(kExitError);
    }
    report.Doc()["folder"] = folder->string();
    report.Doc()["sequence"] = manifest.sequence;
    if (!Output().json && !Output().quiet)
        std::cout << "Published sequence " << manifest.sequence << " in " << Printable(folder->string()) << " ("
                  << manifest.files.size() << (manifest.files.size() == 1 ? " file" : " files") << ", key "
                  << Common::KeyId(key->publicKey) << ")\n";
    return report.Finish(kExitClean);
}

}  // namespace

// CLI11 keeps references to the option variables and fills them while parsing, after this function
// has returned. They are therefore held by shared pointers that the callbacks copy. `exitCode` is
// captured by reference and must outlive the parsing.
void AddPublisherCommands(CLI::App& db, int& exitCode) {
    auto keyOut = std::make_shared<std::string>();
    CLI::App* cmd = db.add_subcommand("keygen", "Make a publisher's key pair for signed updates");
    cmd->add_option("-o,--output", *keyOut, "Private key file to write (the public key goes to FILE.pub)")
        ->required();
    cmd->footer(
        "The private key file is created readable by its owner only and never\n"
        "overwritten. Clients trust the public key line (in FILE.pub) through\n"
        "update.trustedKeys or trusted-keys.txt beside their database.\n"
        "JSON keys: keyId, publicKey, privateKeyFile, publicKeyFile.");
    AddOutputFlags(*cmd, true);
    cmd->callback([keyOut, &exitCode] { exitCode = RunKeygen(*keyOut); });

    auto signKey = std::make_shared<std::string>();
    auto manifest = std::make_shared<std::string>();
    cmd = db.add_subcommand("sign", "Sign a manifest.json (writes manifest.sig beside it)");
    cmd->add_option("MANIFEST", *manifest, "The manifest to sign")->required();
    cmd->add_option("-k,--key", *signKey, "Private key file (from halvo db keygen)")->required();
    cmd->footer("JSON keys: signature (the file written), keyId.");
    AddOutputFlags(*cmd, true);
    cmd->callback([signKey, manifest, &exitCode] { exitCode = RunSign(*signKey, *manifest); });

    auto publish = std::make_shared<PublishOptions>();
    cmd = db.add_subcommand("publish", "Put databases, a manifest and its signature in a folder to serve");
    cmd->add_option("DIR", publish->folder, "The publisher folder (made when missing)")->required();
    cmd->add_option("FILE", publish->files, "Database files to publish")->required();
    cmd->add_option("-k,--key", publish->key, "Private key file (from halvo db keygen)")->required();
    cmd->add_option("--sequence", publish->sequence,
                    "Sequence number (default: one more than the folder's manifest)");
    cmd->footer(
        "Any static web server can serve DIR; a mirror is a copy of it. Clients\n"
        "install a sequence only when it is above the one they have.\n"
        "JSON keys: folder, sequence, files, signature, keyId.");
    AddOutputFlags(*cmd, true);
    cmd->callback([publish, &exitCode] { exitCode = RunPublish(*publish); });
}

}  // namespace HalvoCli
