// Starting the engine: the starter database first, and a reason when it
// cannot start.
#include "cli.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/engine_files.h"
#include "platform/paths.h"

namespace HalvoCli {

std::string LogFileText() {
    try {
        if (const auto native = Halvo::Platform::ToNative(Halvo::Common::LogFile()))
            return native->string();
    } catch (const std::exception&) {
        // The machine's folders cannot be told; name the log as the engine does.
    }
    return "C:\\ProgramData\\Halvo\\Logs\\halvo.log";
}

bool StartEngine(Report* report) {
    InstallStarterDatabaseIfMissing();
    if (HalvoEngine_Initialize()) return true;
    const std::string log = LogFileText();
    std::error_code ec;
    // Without its log the engine cannot start, and cannot say why.
    const auto type = std::filesystem::symlink_status(log, ec).type();
    std::string reason;
    if (type == std::filesystem::file_type::regular)
        reason = "the engine could not start; the reason is in " + log;
    else if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none)
        reason = "the engine could not start: it cannot create its log " + log +
                 " (the engine keeps its files in C:\\ProgramData\\Halvo, which must be writable)";
    else
        // A link or a FIFO in the log's place is never opened.
        reason = "the engine could not start: its log " + log +
                 " is not a regular file (a link, a FIFO or a folder is never used as the log)";
    if (report != nullptr)
        report->Error("", reason);
    else
        std::cerr << "halvo: " << reason << "\n";
    return false;
}

}  // namespace HalvoCli
