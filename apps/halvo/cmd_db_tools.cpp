// halvo db test|hash: tools for signature authors.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "common/body_signature.h"
#include "common/signature_pack.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace HalvoCli {
namespace {

namespace Common = Halvo::Common;
namespace Platform = Halvo::Platform;
using Platform::DigestKind;

// The engine examines at most this much of a file.
constexpr std::uint64_t kExamined = 100ull * 1024 * 1024;
// The largest file `db hash` reads.
constexpr std::uint64_t kMaxHashed = 1ull << 32;

// The first `limit` bytes of a file, and whether that is all of it.
bool ReadHead(const std::string& file, std::uint64_t limit, std::string& content, bool& whole, Report& report) {
    // Reports its own errors, so callers just skip the file when it returns false. `content` and
    // `whole` are meaningful only on true.
    const auto native = Platform::ToNative(ToUtf16(file));
    if (!native) {
        report.Error(file, "the path has no place on this machine");
        return false;
    }
    // Opened at the end, so that tellg() gives the size without a separate query.
    std::ifstream in(*native, std::ios::binary | std::ios::ate);
    if (!in) {
        report.Error(file, "cannot be read");
        return false;
    }
    const auto end = in.tellg();
    // Tested while still signed: -1 turned into an unsigned size would look like an enormous file.
    if (end < 0) {
        report.Error(file, "cannot be read");
        return false;
    }
    const auto size = static_cast<std::uint64_t>(end);
    // The buffer never exceeds `limit`: a file of 250 MiB with a limit of 100 MiB gives 100 MiB of
    // content and `whole` false.
    content.assign(static_cast<std::size_t>(std::min(size, limit)), '\0');
    in.seekg(0);
    // A file that shrank since its size was taken gives a short read, which fails here instead of
    // leaving zero bytes at the end. An empty file reads zero bytes and passes.
    if (!in.read(content.data(), static_cast<std::streamsize>(content.size()))) {
        report.Error(file, "cannot be read whole");
        return false;
    }
    // A file of exactly `limit` bytes counts as whole.
    whole = size <= limit;
    return true;
}

const char* KindName(DigestKind kind) {
    return kind == DigestKind::Md5 ? "MD5" : kind == DigestKind::Sha1 ? "SHA-1" : "SHA-256";
}

// Loads the signatures once, then tries them on each file: hashes first, body signatures after. A
// source that does not load ends the command before a file is opened.
int RunTest(const std::string& source, const std::vector<std::string>& files) {
    Report report("db test");
    Common::SignaturePack pack;
    std::vector<std::string> errors;
    if (!Common::LoadSignatureSource(ToUtf16(source), pack, errors, SIZE_MAX)) {
        const std::string prefix = Platform::Utf16UnitsToUtf8(ToUtf16(source)) + ": ";
        for (const std::string& e : errors) report.Error(source, e.starts_with(prefix) ? e.substr(prefix.size()) : e);
        return report.Finish(kExitError);
    }
    bool any = false;
    nlohmann::json& list = report.Doc()["files"] = nlohmann::json::array();
    for (const std::string& file : files) {
        std::string content;
        bool whole = true;
        // An unreadable file gets no entry in "files", and the remaining ones are still tried. Its
        // error makes the exit status 2 at the end.
        if (!ReadHead(file, kExamined, content, whole, report)) continue;
        nlohmann::json matches = nlohmann::json::array();
        // Shared by both kinds of match: it prints the line, notes that something matched, and
        // adds the name to the fields the caller passes in `entry`.
        const auto print = [&](const std::string& name, const std::string& where, nlohmann::json entry) {
            any = true;
            if (!Output().json) std::cout << Printable(file) << ": " << Printable(name) << " " << where << "\n";
            entry["name"] = Platform::SanitizeUtf8(name);
            matches.push_back(std::move(entry));
        };
        // The digest of a first part says nothing about the whole file, so hashes are skipped for
        // a file that was cut at the limit.
        if (whole) {
            // With the kinds in the outer loop, one `digest` serves all signatures of a kind. Hash
            // matches therefore come out as MD5, SHA-1, SHA-256, and in pack order within each.
            for (const DigestKind kind : {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256}) {
                std::string digest;
                for (const Common::HashSignature& h : pack.hashes) {
                    // The size is compared before hashing: if every MD5 entry asks for 68 bytes
                    // and the file has 100, no MD5 is computed.
                    if (h.kind != kind || (h.size != Common::kAnySize && h.size != content.size())) continue;
                    if (digest.empty()) digest = Platform::DigestOf(kind, content);
                    if (digest == h.digest)
                        print(h.name, std::string("(") + KindName(kind) + " of the whole file)",
                              {{"kind", "hash"}, {"digest", KindName(kind)}});
                }
            }
        }
        for (const Common::BodySignature& b : pack.bodies) {
            // The try stands inside the loop, so a signature that reaches the matching limit is
            // reported and the next ones still run.
            try {
                // The condition asks whether there is a match, not whether the offset is nonzero;
                // a match at offset 0 is reported too.
                if (const auto at = Common::FirstBodyMatch(b.pattern, b.offset, b.target, content, whole))
                    print(b.name, "at offset " + std::to_string(*at), {{"kind", "body"}, {"offset", *at}});
            } catch (const Common::BodyMatchLimit& e) {
                report.Error(file, b.name + ": " + e.what());
            }
        }
        if (!whole)
            Report::Note(file + ": only its first 100 MiB were examined (as the engine does); no hash or EOF offset applies");
        if (matches.empty() && !Output().json && !Output().quiet) std::cout << Printable(file) << ": no match\n";
        // `matches` is moved away here, so the test for "no match" has to come before this line.
        list.push_back({{"file", file}, {"matches", std::move(matches)}});
    }
    // Errors outrank matches: with one infected and one unreadable file the status is 2, although
    // the match was printed.
    return report.Finish(report.HasErrors() ? kExitError : any ? kExitThreats : kExitClean);
}

// Produces one signature line per file in the chosen digest. Files that cannot be read or are too
// large are reported and skipped, and make the exit status 2.
int RunHash(const std::vector<std::string>& files, DigestKind kind) {
    Report report("db hash");
    nlohmann::json& list = report.Doc()["lines"] = nlohmann::json::array();
    for (const std::string& file : files) {
        std::string content;
        bool whole = true;
        if (!ReadHead(file, kMaxHashed, content, whole, report)) continue;
        // A file of exactly 4 GiB is still hashed. A larger one is refused, as a digest of its
        // first part would never match the whole file.
        if (!whole) {
            report.Error(file, "larger than 4 GiB; not hashed");
            continue;
        }
        // ReadHead has already refused paths without a native place, so the result can be
        // dereferenced. Only the last component is used: "/tmp/a:b.exe" ends up as "a_b.exe".
        std::string name = Platform::Utf16UnitsToUtf8(Platform::ToNative(ToUtf16(file))->filename().u16string());
        // A colon separates the fields and a newline ends a line, so either one inside a name
        // would spoil the signature line.
        for (char& c : name)
            if (c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
        if (name.empty()) name = "unnamed";
        // For a 68-byte file t.com this gives the hex digest, then ":68:t.com". The size is that
        // of the bytes hashed, which here is the whole file.
        const std::string line = Common::HexOf(Platform::DigestOf(kind, content)) + ":" +
                                 std::to_string(content.size()) + ":" + Platform::SanitizeUtf8(name);
        if (!Output().json) std::cout << line << "\n";
        list.push_back(line);
    }
    return report.Finish(report.HasErrors() ? kExitError : kExitClean);
}

}  // namespace

void AddSignatureToolCommands(CLI::App& db, int& exitCode) {
    // A local type is enough: the shared pointer captured by the callback keeps the object alive
    // after this function returns.
    struct TestOptions {
        std::string source;
        std::vector<std::string> files;
    };
    auto test = std::make_shared<TestOptions>();
    CLI::App* cmd = db.add_subcommand("test", "Show which signatures of a source match files, and where");
    cmd->add_option("SOURCE", test->source, "Signature source (.hdb, .hsb, .ndb, line form) or pack (.hsp)")->required();
    cmd->add_option("FILE", test->files, "Files to try")->required();
    cmd->footer(
        "Prints FILE: NAME at offset N for each body signature that matches (N the\n"
        "first byte of its first match), FILE: NAME (KIND of the whole file) for each\n"
        "hash, every match in database order, or FILE: no match. As the engine, it\n"
        "examines the first 100 MiB of a file. Exit status 1 when anything matched.\n"
        "JSON keys: files (a list of {file, matches: [{name, kind, offset|digest}]}).");
    AddOutputFlags(*cmd, true);
    cmd->callback([test, &exitCode] { exitCode = RunTest(test->source, test->files); });

    struct HashOptions {
        std::vector<std::string> files;
        bool sha1 = false;
        bool sha256 = false;
    };
    auto hash = std::make_shared<HashOptions>();
    cmd = db.add_subcommand("hash", "Print hash signature lines (.hdb, .hsb) for files");
    cmd->add_option("FILE", hash->files, "Files")->required();
    auto* sha1 = cmd->add_flag("--sha1", hash->sha1, "SHA-1 (.hsb) instead of MD5 (.hdb)");
    // The parser rejects --sha1 together with --sha256, so the order in which the callback tests
    // them has no effect. With neither flag the digest is MD5.
    cmd->add_flag("--sha256", hash->sha256, "SHA-256 (.hsb) instead of MD5 (.hdb)")->excludes(sha1);
    cmd->footer(
        "Prints HASH:SIZE:NAME per file, NAME its file name (':' and control\n"
        "characters made '_'); rename the signatures before use.\n"
        "JSON keys: lines.");
    AddOutputFlags(*cmd, false);
    cmd->callback([hash, &exitCode] {
        exitCode = RunHash(hash->files, hash->sha1 ? DigestKind::Sha1 : hash->sha256 ? DigestKind::Sha256 : DigestKind::Md5);
    });
}

}  // namespace HalvoCli
