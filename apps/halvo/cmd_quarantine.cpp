// halvo quarantine list | restore | delete, and the moving of infected files
// that `halvo scan --quarantine` asks for, on the public C interface.
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "cli.h"
#include "platform/clock.h"

namespace HalvoCli {
namespace {

// Lists, restores and deletes quarantined files, and moves newly found ones into the quarantine
// for a scan. The three commands follow one path: start an engine, make a single call, shut it
// down, then look at the result. QuarantineReported differs in that it works inside a scan whose
// engine is already running, so it neither starts nor stops one. The list is gathered as JSON
// first, and the text output is printed from that same JSON.
std::string LocalTime(std::int64_t seconds) {
    const std::tm t = Halvo::Platform::ToLocalTime(seconds);
    char text[32];
    // The text takes 19 characters, as in 2024-05-01 13:45:10, so 32 leave room. If it did not
    // fit, strftime would return 0 and the result would be empty.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
    return std::string(text, n);
}

#ifndef _WIN32
std::string ModeText(std::uint32_t mode) {
    char text[8];
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type:
    // 0100644 shows as 0644, and 0104755 as 4755.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

#else
// The Windows attribute bits as `attrib` shows them ("R H S A", "-" for none).
std::string AttributesText(std::uint32_t attributes) {
    // Letters come in the fixed order of the list below, and bits outside it are ignored: 0x23 is
    // 0x20 + 0x2 + 0x1 and gives "R H A".
    std::string text;
    for (const auto& [bit, letter] : {std::pair{0x1u, 'R'}, {0x2u, 'H'}, {0x4u, 'S'}, {0x20u, 'A'}})
        if ((attributes & bit) != 0) text += text.empty() ? std::string(1, letter) : std::string(" ") + letter;
    return text.empty() ? "-" : text;
}
#endif

// What the platform keeps of a file's protection: attribute bits on
// Windows, the POSIX mode elsewhere.
std::string ProtectionText(const nlohmann::json& item) {
#ifdef _WIN32
    return "attributes " + AttributesText(item["attributes"].get<std::uint32_t>());
#else
    return "mode " + ModeText(item["mode"].get<std::uint32_t>());
#endif
}

// Called by HalvoEngine_ListQuarantine for an item, with RunList's JSON array as context. The
// values are copied into the array, so nothing refers to the engine's record afterwards. No
// exception may leave it, since noexcept would end the process.
void OnItem(const QuarantineItemC* item, void* context) noexcept {
    try {
        // The outer braces become one JSON object, because each inner pair starts with a text key.
        static_cast<nlohmann::json*>(context)->push_back(
            {{"id", item->id},
             {"originalPath", ToUtf8(item->originalPath)},
             {"nativePath", ToUtf8(item->nativePath)},
             {"threatName", item->threatName},
             {"quarantineTime", item->quarantineTime},
             {"size", item->size},
             {"sha256", item->sha256},
             {"mode", item->mode},
             {"attributes", item->attributes}});
    } catch (const std::exception&) {
        // Out of memory: the count returned tells that items are missing.
    }
}

int RunList() {
    Report report("quarantine list");
    // Set before the engine starts, so the JSON has an "items" list even when the start fails. The
    // reference is what OnItem fills through its context.
    nlohmann::json& items = report.Doc()["items"] = nlohmann::json::array();
    if (!StartEngine(&report)) return report.Finish(kExitError);
    const int32_t count = HalvoEngine_ListQuarantine(OnItem, &items);
    HalvoEngine_Shutdown();
    // A negative count is a failed call. Otherwise the count must match what OnItem stored: 3
    // reported with 2 in the array means one was lost, and a short list is not passed off as
    // complete.
    if (count < 0 || static_cast<std::size_t>(count) != items.size()) {
        report.Error("", "the quarantine cannot be listed; see " + LogFileText());
        return report.Finish(kExitError);
    }
    if (!Output().json) {
        for (const nlohmann::json& item : items) {
            const std::string threat = item["threatName"].get<std::string>();
            // An item may have no threat name; it then shows a note in its place, while the JSON
            // keeps the empty text.
            std::cout << item["id"].get<std::string>() << "  "
                      << LocalTime(item["quarantineTime"].get<std::int64_t>()) << "  "
                      << Printable(threat.empty() ? "(no threat detected)" : threat) << "  "
                      << Printable(item["originalPath"].get<std::string>()) << "\n";
            if (item["nativePath"] != item["originalPath"])
                std::cout << "    at " << Printable(item["nativePath"].get<std::string>()) << "\n";
            std::cout << "    " << item["size"].get<std::uint64_t>() << " bytes, " << ProtectionText(item)
                      << ", SHA-256 "
                      << item["sha256"].get<std::string>() << "\n";
        }
        std::cout << "Quarantined items: " << items.size() << "\n";
    }
    return report.Finish(kExitClean);
}

// An empty `to` means the original place.
struct RestoreOptions {
    std::string id;
    std::string to;
    bool overwrite = false;
};

int RunRestore(const RestoreOptions& options) {
    Report report("quarantine restore");
    report.Doc()["id"] = options.id;
    // Null from the start, so that every failure below leaves the key present; only a finished
    // restore replaces it.
    report.Doc()["path"] = nullptr;
    if (!StartEngine(&report)) return report.Finish(kExitError);
    QuarantineResultC result;
    std::memset(&result, 0, sizeof result);
    // Kept in a variable so that the pointer passed below stays valid through the call. Without
    // --to a null pointer is passed instead of an empty path.
    const std::u16string to = ToUtf16(options.to);
    HalvoEngine_RestoreQuarantined(options.id.c_str(), options.to.empty() ? nullptr : to.c_str(),
                                   options.overwrite ? HALVO_RESTORE_OVERWRITE : 0u, &result);
    // Comes before the result is tested, so the engine is stopped on the failing way out as well.
    HalvoEngine_Shutdown();
    if (!result.success) {
        report.Error("", result.error);
        return report.Finish(kExitError);
    }
    const std::string path = ToUtf8(result.path);
    report.Doc()["path"] = path;
    if (!Output().json) std::cout << "Restored " << options.id << " to " << Printable(path) << "\n";
    return report.Finish(kExitClean);
}

// The id goes into the JSON before anything can fail. The path of the deleted item appears only in
// the text output.
int RunDelete(const std::string& id) {
    Report report("quarantine delete");
    report.Doc()["id"] = id;
    if (!StartEngine(&report)) return report.Finish(kExitError);
    QuarantineResultC result;
    std::memset(&result, 0, sizeof result);
    HalvoEngine_DeleteQuarantined(id.c_str(), &result);
    HalvoEngine_Shutdown();
    if (!result.success) {
        report.Error("", result.error);
        return report.Finish(kExitError);
    }
    if (!Output().json) std::cout << "Deleted " << id << " (" << Printable(ToUtf8(result.path)) << ")\n";
    return report.Finish(kExitClean);
}

}  // namespace

// Called from the scan's threat callback, with `threat` being the entry just added to the report's
// list. A failure is recorded and the scan goes on; the threat still counts, so the exit status
// stays that of a threat found.
void QuarantineReported(const halvo_char16_t* path, Report& report, nlohmann::json& threat) {
    QuarantineResultC result;
    std::memset(&result, 0, sizeof result);
    // The engine gets back the very path it reported; the UTF-8 form below is only for showing.
    HalvoEngine_QuarantineFile(path, 0u, &result);
    const std::string shown = ToUtf8(path);
    if (!result.success) {
        // Null says that the move was tried and failed. Without --quarantine this function is not
        // called and the key is absent.
        threat["quarantineId"] = nullptr;
        report.Error(shown, std::string("could not be quarantined: ") + result.error);
        return;
    }
    threat["quarantineId"] = result.id;
    if (!Output().json && !Output().quiet)
        std::cout << Printable(shown) << ": quarantined as " << result.id << std::endl;
}

void AddQuarantineCommands(CLI::App& app, int& exitCode) {
    CLI::App* quarantine = app.add_subcommand("quarantine", "List, restore and delete quarantined files");
    // Plain `halvo quarantine` without one of the commands below is a usage error.
    quarantine->require_subcommand(1);
    quarantine->footer(
        "A quarantined file (halvo scan --quarantine, the pipe command quarantine,\n"
        "real-time protection with \"realtime\": {\"action\": \"quarantine\"}) is\n"
        "moved into C:\\ProgramData\\Halvo\\Quarantine (quarantine.quarantinePath),\n"
        "enciphered, with a record of where it was. Limits: maxQuarantineSize (MiB)\n"
        "and autoDeleteDays of config.json. Run `halvo quarantine COMMAND --help`.");

    CLI::App* list = quarantine->add_subcommand("list", "List the quarantined files, oldest first");
    list->footer(
        "Prints per item: ID, the time, the threat and the original path, then its\n"
        "size, mode and SHA-256.\n"
        "JSON keys: items (a list of {id, originalPath, nativePath, threatName,\n"
        "quarantineTime (seconds since 1970 UTC), size, sha256, mode, attributes}).");
    AddOutputFlags(*list, false);
    list->callback([&exitCode] { exitCode = RunList(); });

    // Filled by CLI11 during parsing, after this function has returned; the copy of the pointer in
    // the callback keeps it alive until then. The same holds for `id` below.
    auto restore = std::make_shared<RestoreOptions>();
    CLI::App* cmd = quarantine->add_subcommand("restore", "Put a quarantined file back, byte for byte");
    cmd->add_option("ID", restore->id, "The item's id (halvo quarantine list)")->required();
    cmd->add_option("--to", restore->to,
                    "Restore to this path instead of the original place (a folder: under the "
                    "original name)");
    cmd->add_flag("--overwrite", restore->overwrite, "Replace an existing file of that name");
    cmd->footer(
        "The file gets its bytes (checked against the recorded SHA-256) and its\n"
        "mode back; the item is removed once the file is on disk. An existing file\n"
        "is never replaced without --overwrite.\n"
        "JSON keys: id, path (where the file now is; null on failure).");
    AddOutputFlags(*cmd, false);
    cmd->callback([restore, &exitCode] { exitCode = RunRestore(*restore); });

    auto id = std::make_shared<std::string>();
    cmd = quarantine->add_subcommand("delete", "Delete a quarantined file for good");
    cmd->add_option("ID", *id, "The item's id (halvo quarantine list)")->required();
    cmd->footer("JSON keys: id.");
    AddOutputFlags(*cmd, false);
    cmd->callback([id, &exitCode] { exitCode = RunDelete(*id); });
}

}  // namespace HalvoCli
