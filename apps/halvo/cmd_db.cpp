// halvo db build|info|list: the signature tool.
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli.h"
#include "detection/signature_file.h"
#include "detection/signature_source.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace HalvoCli {
namespace {

namespace Detection = Halvo::Detection;
namespace Platform = Halvo::Platform;

struct BuildOptions {
    std::string source;
    std::string output;
    std::string version = "1.0.0";
};

int Fail(const std::string& message) {
    std::cerr << "halvo: " << message << "\n";
    return kExitError;
}

int RunBuild(const BuildOptions& options) {
    const auto version = Detection::ParseVersionText(options.version);
    if (!version)
        return Fail("--version " + options.version +
                    ": expected X.Y.Z (Y and Z at most 99, X at most 429495)");
    const auto sourcePath = Platform::ToNative(ToUtf16(options.source));
    const auto outputPath = Platform::ToNative(ToUtf16(options.output));
    if (!sourcePath) return Fail(options.source + ": the path has no place on this machine");
    if (!outputPath) return Fail(options.output + ": the path has no place on this machine");

    std::ifstream in(*sourcePath, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) return Fail(options.source + ": cannot be read");

    std::vector<Detection::SignatureRecord> records;
    std::string error;
    if (!Detection::ParseSignatureSource(text.str(), records, error))
        return Fail(options.source + ": " + error + " (no database written)");

    const std::string db = Detection::EncipherDatabase(
        Detection::SerializeDatabasePlaintext(*version, records));
    if (const std::error_code ec = Platform::WriteFileAtomically(*outputPath, db))
        return Fail(options.output + ": cannot be written (" + ec.message() + ")");
    std::cout << options.output << ": " << records.size() << " signatures, version "
              << Detection::VersionText(*version) << "\n";
    return kExitClean;
}

bool ReadDatabase(const std::string& file, Detection::SignatureFile& db) {
    std::string error;
    if (Detection::ReadDatabaseFile(ToUtf16(file), db, error)) return true;
    Fail(error);
    return false;
}

int RunInfo(const std::string& file) {
    Detection::SignatureFile db;
    if (!ReadDatabase(file, db)) return kExitError;
    std::cout << "Version: " << Detection::VersionText(db.versionNumber) << "\n"
              << "Signatures: " << db.records.size() << "\n";
    if (db.recordsRead < db.announcedCount)
        std::cout << "Announced: " << db.announcedCount << " (the file ends after "
                  << db.recordsRead << " whole records)\n";
    if (db.recordsRead > db.records.size())
        std::cout << "Duplicates dropped: " << db.recordsRead - db.records.size() << "\n";
    return kExitClean;
}

int RunList(const std::string& file) {
    Detection::SignatureFile db;
    if (!ReadDatabase(file, db)) return kExitError;
    for (const Detection::SignatureRecord& r : db.records)
        std::cout << Platform::SanitizeUtf8(r.name) << "\t" << r.pattern.size() << "\n";
    return kExitClean;
}

}  // namespace

void AddDatabaseCommands(CLI::App& app, int& exitCode) {
    CLI::App* db = app.add_subcommand("db", "Build and inspect signature databases (virus.db)");
    db->require_subcommand(1);

    auto build = std::make_shared<BuildOptions>();
    CLI::App* cmd = db->add_subcommand(
        "build",
        "Turn a text source into an enciphered database. One signature per line, "
        "Name:HEXPATTERN or Name:0:*:HEXPATTERN; '#' comments and blank lines are ignored. "
        "A line that cannot be taken is reported with its number and nothing is written.");
    cmd->add_option("SOURCE", build->source, "Text source")->required();
    cmd->add_option("-o,--output", build->output, "Database file to write")->required();
    cmd->add_option("--version", build->version, "Database version X.Y.Z (default 1.0.0)");
    cmd->callback([build, &exitCode] { exitCode = RunBuild(*build); });

    auto file = std::make_shared<std::string>();
    cmd = db->add_subcommand("info", "Show a database's version and signature count");
    cmd->add_option("FILE", *file, "Database file")->required();
    cmd->callback([file, &exitCode] { exitCode = RunInfo(*file); });

    cmd = db->add_subcommand("list", "List a database's signature names and pattern lengths");
    cmd->add_option("FILE", *file, "Database file")->required();
    cmd->callback([file, &exitCode] { exitCode = RunList(*file); });
}

}  // namespace HalvoCli
