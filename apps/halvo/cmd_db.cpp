// halvo db build|info|list: the signature tool.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "halvo/halvo_engine.h"
#include "common/signature_file.h"
#include "common/signature_pack.h"
#include "common/signature_source.h"
#include "common/engine_files.h"
#include "common/update_manifest.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace HalvoCli {
namespace {

namespace Common = Halvo::Common;
namespace Platform = Halvo::Platform;

// Bad lines of a source reported before the build gives up.
constexpr std::size_t kMaxLineErrors = 20;
// Patterns shorter than this are warned of: they match nearly everything.
constexpr std::size_t kShortPatternBytes = 4;

// The options of `db build`. The parser fills `sources`, `output` and `version`; RunBuild sets
// `source` itself once it knows that there is exactly one source.
struct BuildOptions {
    std::vector<std::string> sources;
    std::string source;  // the one source of a virus.db
    std::string output;
    std::string version = "1.0.0";
};

// Records a database built into the machine's database folder, or into a
// folder that has a manifest of its own, in that manifest, so that every load
// checks it; elsewhere no manifest is made.
void RecordBuiltDatabase(const std::filesystem::path& output, const std::string& version) {
    namespace fs = std::filesystem;
    // A bare "virus.db" has an empty parent path, which names no folder; "." stands for the
    // current one.
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::string error;
    // Two results matter here: whether a manifest was read, and whether `error` was set. No
    // manifest and no error is taken to mean that the folder has none.
    const bool hasManifest = Common::ReadManifest(folder, Common::kManifestFileName, error).has_value();
    std::error_code ec;
    const auto machineFolder = Platform::ToNative(Common::DatabaseFile());
    // equivalent() compares the folders on disk and not their spelling, so a relative path or a
    // link to the machine's folder counts as well. With `ec` given, a folder that cannot be
    // examined yields false instead of an exception.
    const bool machine = machineFolder && fs::equivalent(folder, machineFolder->parent_path(), ec);
    // This comes before the test below so that a file which could not be read as a manifest is
    // never written over, not even in the machine's folder.
    if (!error.empty()) {
        std::cerr << "halvo: warning: " << Printable((folder / std::string(Common::kManifestFileName)).string())
                  << " is not a manifest of Halvo's (" << Printable(error) << "); it was left alone\n";
        return;
    }
    // A build into an ordinary folder ends here. In the machine's folder the code goes on without
    // a manifest.
    if (!hasManifest && !machine) return;
    // The database is already in place at this point, so a failure is a warning and the build
    // keeps its exit status.
    if (!Common::RecordInManifest(output, version, error))
        std::cerr << "halvo: warning: the database was written but not recorded in its manifest: "
                  << Printable(error) << "\n";
}


// Compares the end of the name with ASCII letters lowered, so "DAILY.HSP" is a pack as well.
// RunBuild and RunInfo choose between pack and virus.db by this test of the name, not by content.
bool EndsWithPackExtension(const std::string& name) {
    // Without this check the subtraction below would wrap around for a name shorter than the
    // extension.
    if (name.size() < Common::kPackExtension.size()) return false;
    std::string tail = name.substr(name.size() - Common::kPackExtension.size());
    for (char& c : tail) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return tail == Common::kPackExtension;
}

// Makes the folder of a machine path (C:\...), the engine's own place, as
// the engine makes its own; a native path is taken as typed.
bool MakeOutputFolder(const std::string& output, const std::filesystem::path& native, Report& report) {
    // A missing folder of a native path is not created, so it shows up later as a write error.
    if (Platform::IsNativePath(ToUtf16(output))) return true;
    std::error_code ec;
    // A folder that exists already is no error for create_directories, so repeated builds pass.
    std::filesystem::create_directories(native.parent_path(), ec);
    if (!ec) return true;
    report.Error(output, "its folder cannot be made (" + ec.message() + ")");
    return false;
}

// A signature pack from any number of sources of any form.
int RunBuildPack(const BuildOptions& options, std::uint32_t version) {
    // RunBuild hands over before finishing its own report, so this one is the only document
    // printed.
    Report report("db build");
    const auto outputPath = Platform::ToNative(ToUtf16(options.output));
    if (!outputPath) {
        report.Error(options.output, "the path has no place on this machine");
        return report.Finish(kExitError);
    }
    Common::SignaturePack pack;
    pack.versionNumber = version;
    std::size_t bad = 0;
    // The loop goes through all the sources even after a bad one, so one run shows the errors of
    // each. Nothing is written until the total is known.
    for (const std::string& source : options.sources) {
        Common::SignaturePack one;
        std::vector<std::string> errors;
        // SIZE_MAX sets no practical limit on the errors collected, unlike the build of a
        // virus.db, which stops at kMaxLineErrors.
        const bool ok = Common::LoadSignatureSource(ToUtf16(source), one, errors, SIZE_MAX);
        // Every bad line is reported, each naming its source.
        for (std::string& error : errors) {
            // A message may begin with the source's path, which Error() prints too. Cutting it off
            // avoids "halvo: a.ndb: a.ndb: ...".
            const std::string prefix = Platform::Utf16UnitsToUtf8(ToUtf16(source)) + ": ";
            report.Error(source, error.starts_with(prefix) ? error.substr(prefix.size()) : error);
        }
        // Counted before the test of `ok`, so the errors of a source that failed to load reach the
        // total and stop the write.
        bad += errors.size();
        if (!ok) continue;
        // Entries are appended in the order of the sources on the command line, and nothing here
        // removes duplicates between two sources.
        for (auto& h : one.hashes) pack.hashes.push_back(std::move(h));
        for (auto& b : one.bodies) pack.bodies.push_back(std::move(b));
    }
    // A single bad line in one source is enough to refuse the whole pack, so a pack never lacks
    // signatures because some lines were skipped.
    if (bad != 0) {
        report.Error(options.output, std::to_string(bad) + (bad == 1 ? " bad line" : " bad lines") +
                                         "; no signature pack written");
        return report.Finish(kExitError);
    }
    if (!MakeOutputFolder(options.output, *outputPath, report)) return report.Finish(kExitError);
    // The folder must exist by now. Writing atomically means that a reader finds the old pack or
    // the new one, not half of it.
    if (const std::error_code ec = Platform::WriteFileAtomically(*outputPath, Common::SerializePack(pack))) {
        report.Error(options.output, "cannot be written (" + ec.message() + ")");
        return report.Finish(kExitError);
    }
    // Recorded after the write succeeded, so that the manifest does not describe a pack which
    // never reached the disk.
    RecordBuiltDatabase(*outputPath, Common::VersionText(version));
    // An empty pack is still written and the status stays 0; the warning appears even with --quiet
    // and --json because it goes to stderr.
    if (pack.hashes.empty() && pack.bodies.empty())
        std::cerr << "halvo: warning: the sources hold no signatures: the pack written detects nothing\n";
    report.Doc()["output"] = options.output;
    report.Doc()["signatures"] = pack.hashes.size() + pack.bodies.size();
    report.Doc()["hashes"] = pack.hashes.size();
    report.Doc()["bodies"] = pack.bodies.size();
    report.Doc()["version"] = Common::VersionText(version);
    if (!Output().json && !Output().quiet)
        std::cout << options.output << ": " << pack.hashes.size() << " hash and " << pack.bodies.size()
                  << " body signatures, version " << Common::VersionText(version) << "\n";
    return report.Finish(kExitClean);
}

// Checks the version, hands packs to RunBuildPack, and otherwise reads one source, parses it,
// writes the enciphered database, records it and prepares its cache. The options come by value
// because `source` is filled in here.
int RunBuild(BuildOptions options) {
    Report report("db build");
    const auto version = Common::ParseVersionText(options.version);
    if (!version) {
        report.Error("--version " + options.version, "expected X.Y.Z (Y and Z at most 99, X at most 429495)");
        return report.Finish(kExitError);
    }
    // The extension of the output decides, not that of the sources. Everything below therefore
    // deals with a virus.db.
    if (EndsWithPackExtension(options.output)) return RunBuildPack(options, *version);
    if (options.sources.size() != 1) {
        report.Error(options.output, "a virus.db is built from one source; several go into a signature pack (-o NAME.hsp)");
        return report.Finish(kExitError);
    }
    options.source = options.sources.front();
    // Refused by the source's form before the file is opened, so the user is pointed to a pack
    // instead of getting an error for each line.
    if (Common::SourceFormOf(options.source) != Common::SourceForm::Lines) {
        report.Error(options.source, "hash and wildcard signatures go into a signature pack: give an output ending in .hsp");
        return report.Finish(kExitError);
    }
    const auto sourcePath = Platform::ToNative(ToUtf16(options.source));
    const auto outputPath = Platform::ToNative(ToUtf16(options.output));
    // Both paths are tested before returning, so one run reports both when both are bad.
    if (!sourcePath) report.Error(options.source, "the path has no place on this machine");
    if (!outputPath) report.Error(options.output, "the path has no place on this machine");
    if (report.HasErrors()) return report.Finish(kExitError);

    std::ifstream in(*sourcePath, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file makes the insertion fail on `text`, not on `in`, so it is not reported as
    // unreadable here.
    if (!in || in.bad()) {
        report.Error(options.source, "cannot be read");
        return report.Finish(kExitError);
    }

    std::vector<Common::SignatureRecord> records;
    std::vector<std::string> errors;
    // Any bad line fails the build. With three of them the last message says "3 bad lines"; at the
    // limit it says "stopped after 20 bad lines", since more may follow.
    if (!Common::ParseSignatureSource(text.str(), records, errors, kMaxLineErrors)) {
        for (const std::string& error : errors) report.Error(options.source, error);
        report.Error(options.source, std::string(errors.size() >= kMaxLineErrors ? "stopped after " : "") +
                                         std::to_string(errors.size()) +
                                         (errors.size() == 1 ? " bad line" : " bad lines") + "; no database written");
        return report.Finish(kExitError);
    }
    // Done only after the source has parsed, so a bad source leaves no new folder behind.
    if (!MakeOutputFolder(options.output, *outputPath, report)) return report.Finish(kExitError);

    // The version and records are first laid out as plaintext and then enciphered as a whole; the
    // result is the exact content of the file.
    const std::string db = Common::EncipherDatabase(
        Common::SerializeDatabasePlaintext(*version, records));
    if (const std::error_code ec = Platform::WriteFileAtomically(*outputPath, db)) {
        report.Error(options.output, "cannot be written (" + ec.message() + ")");
        return report.Finish(kExitError);
    }
    // The database must be on disk before this and before the cache below, as both work from the
    // written file.
    RecordBuiltDatabase(*outputPath, Common::VersionText(*version));
    // The matcher cache beside it, so that the first start with this
    // database neither compiles nor measures. The database stands without it.
    char reason[512];
    // Failure here is a warning and "matcherCache": false in the document; the exit status stays
    // 0. `reason` is read only in that case.
    const bool cached = HalvoEngine_PrepareMatcherCache(ToUtf16(options.output).c_str(), reason, sizeof reason);
    if (!cached)
        std::cerr << "halvo: warning: " << Printable(reason)
                  << " (the database is written; the first engine start with it makes the cache)\n";
    // Said even with --quiet: a pattern this short is found in most files.
    std::size_t shortOnes = 0;
    // Counts each short pattern but prints the first 20 only: with 25 of them there are 20
    // warnings and then one line giving the total of 25.
    for (const Common::SignatureRecord& r : records)
        if (r.pattern.size() < kShortPatternBytes) {
            if (++shortOnes <= kMaxLineErrors)
                std::cerr << "halvo: warning: " << Printable(options.source) << ": " << Printable(Platform::SanitizeUtf8(r.name))
                          << ": a pattern of " << r.pattern.size() << (r.pattern.size() == 1 ? " byte" : " bytes")
                          << " matches in most files (patterns of at least " << kShortPatternBytes
                          << " bytes are expected)\n";
        }
    if (shortOnes > kMaxLineErrors)
        std::cerr << "halvo: warning: " << Printable(options.source) << ": " << shortOnes
                  << " patterns shorter than " << kShortPatternBytes << " bytes in all\n";
    if (records.empty())
        // Said even with --quiet: such a database looks like one and detects nothing.
        std::cerr << "halvo: warning: " << Printable(options.source)
                  << " holds no signatures: the database written detects nothing (a running engine "
                     "refuses it as an update while it holds signatures)\n";
    report.Doc()["output"] = options.output;
    report.Doc()["signatures"] = records.size();
    report.Doc()["version"] = Common::VersionText(*version);
    report.Doc()["matcherCache"] = cached;
    // The summary is left out with --json, where stdout must hold a single document, and with
    // --quiet. The warnings above go to stderr and are not affected.
    if (!Output().json && !Output().quiet)
        std::cout << options.output << ": " << records.size()
                  << (records.size() == 1 ? " signature, version " : " signatures, version ")
                  << Common::VersionText(*version) << "\n";
    return report.Finish(kExitClean);
}

// Loads a virus.db for `db info` and `db list`. On failure the reason is already in `report`, and
// the caller has only to finish with an error status.
bool ReadDatabase(const std::string& file, Common::SignatureFile& db, Report& report) {
    std::string error;
    if (Common::ReadDatabaseFile(ToUtf16(file), db, error)) return true;
    // The error begins with the file's name; the report names it itself.
    const std::string prefix = file + ": ";
    // A message that does not start with the file as typed is reported whole and without a path,
    // so that no part of it is lost.
    if (error.starts_with(prefix))
        report.Error(file, error.substr(prefix.size()));
    else
        report.Error("", error);
    return false;
}

// `db info` of a signature pack: its version and counts.
int RunPackInfo(const std::string& file, Report& report) {
    // Uses the caller's report, so the document still carries the command name "db info".
    Common::SignaturePack pack;
    std::vector<std::string> errors;
    const std::u16string path = ToUtf16(file);
    // A limit of one error is enough, as one bad entry already makes the file unfit to describe.
    // Errors count as failure even when the loader returns true.
    if (!Common::LoadSignatureSource(path, pack, errors, 1) || errors.size() != 0) {
        const std::string prefix = Platform::Utf16UnitsToUtf8(path) + ": ";
        for (const std::string& e : errors) report.Error(file, e.starts_with(prefix) ? e.substr(prefix.size()) : e);
        return report.Finish(kExitError);
    }
    report.Doc()["file"] = file;
    report.Doc()["version"] = Common::VersionText(pack.versionNumber);
    report.Doc()["signatures"] = pack.hashes.size() + pack.bodies.size();
    report.Doc()["hashes"] = pack.hashes.size();
    report.Doc()["bodies"] = pack.bodies.size();
    if (Output().json) return report.Finish(kExitClean);
    std::cout << "Version: " << Common::VersionText(pack.versionNumber) << "\n"
              << "Signatures: " << pack.hashes.size() + pack.bodies.size() << " (" << pack.hashes.size()
              << " hashes, " << pack.bodies.size() << " body signatures)\n";
    return report.Finish(kExitClean);
}

// Prints what the header announces beside what was really read. Pack files go to RunPackInfo,
// which has other counts to show.
int RunInfo(const std::string& file) {
    Report report("db info");
    if (EndsWithPackExtension(file)) return RunPackInfo(file, report);
    Common::SignatureFile db;
    if (!ReadDatabase(file, db, report)) return report.Finish(kExitError);
    report.Doc()["file"] = file;
    report.Doc()["version"] = Common::VersionText(db.versionNumber);
    report.Doc()["signatures"] = db.records.size();
    report.Doc()["announced"] = db.announcedCount;
    // Records read but not kept are the duplicates: 10 read and 8 kept give 2.
    report.Doc()["duplicatesDropped"] = db.recordsRead - db.records.size();
    // If the header announces 10 records and 7 could be read, the file is cut. Duplicates play no
    // part here, because `recordsRead` counts them too.
    const bool cut = db.recordsRead < db.announcedCount;
    // A cut file is damaged, whatever it still holds: an error.
    if (cut)
        report.Error(file, "the record list ends after " + std::to_string(db.recordsRead) + " of " +
                               std::to_string(db.announcedCount) +
                               " records (damaged: the engine uses the whole records at start-up and refuses "
                               "the file as an update)");
    // A cut file still gets its version and counts printed, with the announced count added, before
    // the command ends with status 2.
    if (!Output().json) {
        std::cout << "Version: " << Common::VersionText(db.versionNumber) << "\n"
                  << "Signatures: " << db.records.size() << "\n";
        if (cut) std::cout << "Announced: " << db.announcedCount << "\n";
        if (db.recordsRead > db.records.size())
            std::cout << "Duplicates dropped: " << db.recordsRead - db.records.size() << "\n";
    }
    return report.Finish(cut ? kExitError : kExitClean);
}

// Writes one line or one JSON entry per kept record, in the order of the file. Unlike `db info`,
// it has no branch for packs and does not compare the announced count.
int RunList(const std::string& file) {
    Report report("db list");
    Common::SignatureFile db;
    if (!ReadDatabase(file, db, report)) return report.Finish(kExitError);
    report.Doc()["file"] = file;
    report.Doc()["version"] = Common::VersionText(db.versionNumber);
    // `list` refers into the report's document, so the entries pushed below land there directly.
    nlohmann::json& list = report.Doc()["signatures"] = nlohmann::json::array();
    for (const Common::SignatureRecord& r : db.records) {
        // Both forms replace invalid UTF-8, which JSON output cannot carry. Only the text form
        // needs Printable as well, since JSON escapes control characters itself and a raw tab or
        // newline would break the NAME<TAB>LENGTH lines.
        if (Output().json)
            list.push_back({{"name", Platform::SanitizeUtf8(r.name)}, {"length", r.pattern.size()}});
        else
            std::cout << Printable(Platform::SanitizeUtf8(r.name)) << "\t" << r.pattern.size() << "\n";
    }
    return report.Finish(kExitClean);
}

}  // namespace

// Builds the `db` command and its subcommands. Two other functions add theirs to the same `db`
// object, so their names must not clash with build, info or list.
void AddDatabaseCommands(CLI::App& app, int& exitCode) {
    CLI::App* db = app.add_subcommand("db", "Build and inspect signature databases (virus.db)");
    // Exactly one subcommand must be given, so a plain `halvo db` is a usage error and no two
    // callbacks run in one call.
    db->require_subcommand(1);
    db->footer("Run `halvo db COMMAND --help` for each command's options.");

    // Shared so that the values outlive this function; the callback runs later, during parsing.
    // Without --version the struct's default "1.0.0" stays.
    auto build = std::make_shared<BuildOptions>();
    CLI::App* cmd = db->add_subcommand("build", "Turn text sources into a database (virus.db, or a signature pack)");
    cmd->add_option("SOURCE", build->sources, "Text sources (or packs, merged into a pack)")->required();
    cmd->add_option("-o,--output", build->output, "Database file to write")->required();
    cmd->add_option("--version", build->version, "Database version X.Y.Z (default 1.0.0)");
    cmd->footer(
        "virus.db (any output name but *.hsp): one source, one signature per line,\n"
        "Name:HEXPATTERN or Name:0:*:HEXPATTERN, literal bytes only.\n"
        "Signature pack (output *.hsp): any number of sources, each in the form its\n"
        "extension names: .hdb (MD5:SIZE:Name), .hsb (SHA1 or SHA256:SIZE:Name),\n"
        ".ndb (Name:TargetType:Offset:HexSignature, with wildcards), anything else\n"
        "Name:HexSignature; SIZE may be '*', TargetType 0 (any file) or 1 (PE).\n"
        "'#' comments and blank lines are ignored. Every line that cannot be taken\n"
        "is reported with its number and nothing is written.\n"
        "JSON keys: output, signatures (the count), version; for a pack also\n"
        "hashes and bodies.");
    AddOutputFlags(*cmd, true);
    cmd->callback([build, &exitCode] { exitCode = RunBuild(*build); });
    AddSignatureToolCommands(*db, exitCode);

    // `info` and `list` share this string. That works because only one of the two can be used in a
    // call.
    auto file = std::make_shared<std::string>();
    cmd = db->add_subcommand("info", "Show a database's version and signature count");
    cmd->add_option("FILE", *file, "Database file")->required();
    cmd->footer(
        "A signature pack (*.hsp) shows its version and its counts of hash and\n"
        "body signatures.\n"
        "JSON keys: file, version, signatures (the count), announced (the count\n"
        "in the header), duplicatesDropped; for a pack file, version, signatures,\n"
        "hashes and bodies.");
    AddOutputFlags(*cmd, false);
    cmd->callback([file, &exitCode] { exitCode = RunInfo(*file); });

    cmd = db->add_subcommand("list", "List a database's signature names and pattern lengths");
    cmd->add_option("FILE", *file, "Database file")->required();
    cmd->footer(
        "Prints NAME<TAB>LENGTH per signature, in database order.\n"
        "JSON keys: file, version, signatures (a list of {name, length}).");
    AddOutputFlags(*cmd, false);
    cmd->callback([file, &exitCode] { exitCode = RunList(*file); });

    AddPublisherCommands(*db, exitCode);
}

}  // namespace HalvoCli
