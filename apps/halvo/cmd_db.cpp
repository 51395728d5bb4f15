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

struct BuildOptions {
    std::string source;
    std::string output;
    std::string version = "1.0.0";
};

// Records a database built into the machine's database folder, or into a
// folder that has a manifest of its own, in that manifest, so that every load
// checks it; elsewhere no manifest is made.
void RecordBuiltDatabase(const std::filesystem::path& output, const std::string& version) {
    namespace fs = std::filesystem;
    const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
    std::string error;
    const bool hasManifest = Common::ReadManifest(folder, Common::kManifestFileName, error).has_value();
    std::error_code ec;
    const auto machineFolder = Platform::ToNative(Common::DatabaseFile());
    const bool machine = machineFolder && fs::equivalent(folder, machineFolder->parent_path(), ec);
    if (!error.empty()) {
        std::cerr << "halvo: warning: " << Printable((folder / std::string(Common::kManifestFileName)).string())
                  << " is not a manifest of Halvo's (" << Printable(error) << "); it was left alone\n";
        return;
    }
    if (!hasManifest && !machine) return;
    if (!Common::RecordInManifest(output, version, error))
        std::cerr << "halvo: warning: the database was written but not recorded in its manifest: "
                  << Printable(error) << "\n";
}

int RunBuild(const BuildOptions& options) {
    Report report("db build");
    const auto version = Common::ParseVersionText(options.version);
    if (!version) {
        report.Error("--version " + options.version, "expected X.Y.Z (Y and Z at most 99, X at most 429495)");
        return report.Finish(kExitError);
    }
    const auto sourcePath = Platform::ToNative(ToUtf16(options.source));
    const auto outputPath = Platform::ToNative(ToUtf16(options.output));
    if (!sourcePath) report.Error(options.source, "the path has no place on this machine");
    if (!outputPath) report.Error(options.output, "the path has no place on this machine");
    if (report.HasErrors()) return report.Finish(kExitError);

    std::ifstream in(*sourcePath, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        report.Error(options.source, "cannot be read");
        return report.Finish(kExitError);
    }

    std::vector<Common::SignatureRecord> records;
    std::vector<std::string> errors;
    if (!Common::ParseSignatureSource(text.str(), records, errors, kMaxLineErrors)) {
        for (const std::string& error : errors) report.Error(options.source, error);
        report.Error(options.source, std::string(errors.size() >= kMaxLineErrors ? "stopped after " : "") +
                                         std::to_string(errors.size()) +
                                         (errors.size() == 1 ? " bad line" : " bad lines") + "; no database written");
        return report.Finish(kExitError);
    }
    // A machine path (C:\...) is the engine's own place: its missing folders
    // are made, as the engine makes its own. A native path is taken as typed.
    if (!Platform::IsNativePath(ToUtf16(options.output))) {
        std::error_code ec;
        std::filesystem::create_directories(outputPath->parent_path(), ec);
        if (ec) {
            report.Error(options.output, "its folder cannot be made (" + ec.message() + ")");
            return report.Finish(kExitError);
        }
    }

    const std::string db = Common::EncipherDatabase(
        Common::SerializeDatabasePlaintext(*version, records));
    if (const std::error_code ec = Platform::WriteFileAtomically(*outputPath, db)) {
        report.Error(options.output, "cannot be written (" + ec.message() + ")");
        return report.Finish(kExitError);
    }
    RecordBuiltDatabase(*outputPath, Common::VersionText(*version));
    // The matcher cache beside it, so that the first start with this
    // database neither compiles nor measures. The database stands without it.
    char reason[512];
    const bool cached = HalvoEngine_PrepareMatcherCache(ToUtf16(options.output).c_str(), reason, sizeof reason);
    if (!cached)
        std::cerr << "halvo: warning: " << Printable(reason)
                  << " (the database is written; the first engine start with it makes the cache)\n";
    if (records.empty())
        // Said even with --quiet: such a database looks like one and detects nothing.
        std::cerr << "halvo: warning: " << Printable(options.source)
                  << " holds no signatures: the database written detects nothing (a running engine "
                     "refuses it as an update while it holds signatures)\n";
    report.Doc()["output"] = options.output;
    report.Doc()["signatures"] = records.size();
    report.Doc()["version"] = Common::VersionText(*version);
    report.Doc()["matcherCache"] = cached;
    if (!Output().json && !Output().quiet)
        std::cout << options.output << ": " << records.size()
                  << (records.size() == 1 ? " signature, version " : " signatures, version ")
                  << Common::VersionText(*version) << "\n";
    return report.Finish(kExitClean);
}

bool ReadDatabase(const std::string& file, Common::SignatureFile& db, Report& report) {
    std::string error;
    if (Common::ReadDatabaseFile(ToUtf16(file), db, error)) return true;
    // The error begins with the file's name; the report names it itself.
    const std::string prefix = file + ": ";
    if (error.starts_with(prefix))
        report.Error(file, error.substr(prefix.size()));
    else
        report.Error("", error);
    return false;
}

int RunInfo(const std::string& file) {
    Report report("db info");
    Common::SignatureFile db;
    if (!ReadDatabase(file, db, report)) return report.Finish(kExitError);
    report.Doc()["file"] = file;
    report.Doc()["version"] = Common::VersionText(db.versionNumber);
    report.Doc()["signatures"] = db.records.size();
    report.Doc()["announced"] = db.announcedCount;
    report.Doc()["duplicatesDropped"] = db.recordsRead - db.records.size();
    if (Output().json) return report.Finish(kExitClean);
    std::cout << "Version: " << Common::VersionText(db.versionNumber) << "\n"
              << "Signatures: " << db.records.size() << "\n";
    if (db.recordsRead < db.announcedCount)
        std::cout << "Announced: " << db.announcedCount << " (the file ends after "
                  << db.recordsRead << " whole records: damaged, and refused by the engine)\n";
    if (db.recordsRead > db.records.size())
        std::cout << "Duplicates dropped: " << db.recordsRead - db.records.size() << "\n";
    return report.Finish(kExitClean);
}

int RunList(const std::string& file) {
    Report report("db list");
    Common::SignatureFile db;
    if (!ReadDatabase(file, db, report)) return report.Finish(kExitError);
    report.Doc()["file"] = file;
    report.Doc()["version"] = Common::VersionText(db.versionNumber);
    nlohmann::json& list = report.Doc()["signatures"] = nlohmann::json::array();
    for (const Common::SignatureRecord& r : db.records) {
        if (Output().json)
            list.push_back({{"name", Platform::SanitizeUtf8(r.name)}, {"length", r.pattern.size()}});
        else
            std::cout << Printable(Platform::SanitizeUtf8(r.name)) << "\t" << r.pattern.size() << "\n";
    }
    return report.Finish(kExitClean);
}

}  // namespace

void AddDatabaseCommands(CLI::App& app, int& exitCode) {
    CLI::App* db = app.add_subcommand("db", "Build and inspect signature databases (virus.db)");
    db->require_subcommand(1);
    db->footer("Run `halvo db COMMAND --help` for each command's options.");

    auto build = std::make_shared<BuildOptions>();
    CLI::App* cmd = db->add_subcommand("build", "Turn a text source into an enciphered database");
    cmd->add_option("SOURCE", build->source, "Text source")->required();
    cmd->add_option("-o,--output", build->output, "Database file to write")->required();
    cmd->add_option("--version", build->version, "Database version X.Y.Z (default 1.0.0)");
    cmd->footer(
        "One signature per line, Name:HEXPATTERN or Name:0:*:HEXPATTERN; '#'\n"
        "comments and blank lines are ignored. A line that cannot be taken is\n"
        "reported with its number and nothing is written.\n"
        "JSON keys: output, signatures (the count), version.");
    AddOutputFlags(*cmd, true);
    cmd->callback([build, &exitCode] { exitCode = RunBuild(*build); });

    auto file = std::make_shared<std::string>();
    cmd = db->add_subcommand("info", "Show a database's version and signature count");
    cmd->add_option("FILE", *file, "Database file")->required();
    cmd->footer(
        "JSON keys: file, version, signatures (the count), announced (the count\n"
        "in the header), duplicatesDropped.");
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
