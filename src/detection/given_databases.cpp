/*
 * Builds one database for a single scan out of the files a caller names. Each file is read and
 * sorted by content and name: packs and text sources go through LoadSignatureSource into a
 * builder, the others through ReadDatabaseFile into one growing record list. A failing file adds
 * to `problems` and the loop goes on, so one call reports on the whole list. The two collections
 * are joined at the end, and only when nothing was reported.
 */
#include "detection/given_databases.h"

#include <algorithm>
#include <system_error>

#include "common/signature_file.h"
#include "common/signature_pack.h"
#include "detection/signature_set.h"
#include "platform/engine_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Detection {
namespace {

// Text: valid UTF-8 without control characters other than tab, CR and LF.
bool IsText(std::string_view bytes) {
    if (!Platform::TryUtf8ToUtf16(bytes)) return false;
    return std::none_of(bytes.begin(), bytes.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 would be negative, count as below 0x20 and
        // make accented text fail.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
    });
}

}  // namespace

std::shared_ptr<VirusDatabase> LoadGivenDatabases(const std::vector<std::u16string>& paths,
                                                  std::vector<std::string>& problems) {
    const std::size_t before = problems.size();
    Common::SignatureFile literals;
    SignatureSet::Builder builder;
    std::size_t packs = 0;
    for (const std::u16string& path : paths) {
        const std::string shown = Platform::Utf16UnitsToUtf8(path);
        const auto native = Platform::ToNative(path);
        if (!native) {
            problems.push_back(shown + ": cannot be opened (the path has no place on this machine)");
            continue;
        }
        std::string bytes;
        if (const std::error_code ec = Platform::ReadStateFile(*native, Common::kMaxPackFileBytes, bytes)) {
            problems.push_back(shown + ": cannot be opened (" + Platform::StateFileErrorText(ec) + ")");
            continue;
        }
        const Common::SourceForm form = Common::SourceFormOf(Platform::Utf16UnitsToUtf8(native->filename().u16string()));
        // The length 8 is spelt out because the magic ends in a zero byte, which a plain C string
        // would drop.
        if (bytes.starts_with(std::string_view("HALVOSP\0", 8)) || form != Common::SourceForm::Lines || IsText(bytes)) {
            Common::SignaturePack pack;
            std::vector<std::string> errors;
            if (Common::LoadSignatureSource(path, pack, errors, 20)) {
                builder.Add(pack);
                ++packs;
            }
            // Messages are passed on even when the load succeeded, and a single one makes the
            // result null.
            for (std::string& e : errors) problems.push_back(std::move(e));
            continue;
        }
        Common::SignatureFile file;
        std::string error;
        if (!Common::ReadDatabaseFile(path, file, error)) {
            problems.push_back(std::move(error));
            continue;
        }
        if (file.recordsRead < file.announcedCount) {
            problems.push_back(shown + ": the record list ends after " + std::to_string(file.recordsRead) + " of " +
                               std::to_string(file.announcedCount) + " records (damaged)");
            continue;
        }
        if (literals.records.empty()) literals.versionNumber = file.versionNumber;
        for (auto& r : file.records) literals.records.push_back(std::move(r));
    }
    // Compared with the count on entry, since the caller's list may already hold messages.
    if (problems.size() != before) return nullptr;
    auto database = std::make_shared<VirusDatabase>();
    database->Replace(std::move(literals), packs != 0 ? builder.Finish() : nullptr);
    return database;
}

}  // namespace Halvo::Detection
