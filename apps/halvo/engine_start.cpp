// Starting the engine: the starter database first, and a reason when it
// cannot start.
#include "cli.h"

#include <cstdlib>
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

namespace {

// The folder that HALVO_DRIVE_<letter> names, the one setting that makes a
// drive refused.
std::string DriveSetting(char letter) {
    const char* value = std::getenv((std::string("HALVO_DRIVE_") + letter).c_str());
    return value != nullptr ? value : "";
}

}  // namespace

bool StartEngine(Report* report) {
    const auto fail = [report](const std::string& reason) {
        if (report != nullptr)
            report->Error("", reason);
        else
            std::cerr << "halvo: " << reason << "\n";
        return false;
    };
    // The engine keeps its files on drive C:, and scans it; one that
    // HALVO_DRIVE_C names must be there, it is never created.
    if (const std::error_code ec = Halvo::Platform::CheckDriveFolder('C'))
        return fail("drive C: is HALVO_DRIVE_C=" + DriveSetting('C') + ", which " +
                    (ec == std::errc::no_such_file_or_directory ? std::string("does not exist")
                                                                : "cannot be used: " + ec.message()) +
                    " (a drive named by HALVO_DRIVE_C is never created)");
    InstallStarterDatabaseIfMissing();
    if (HalvoEngine_Initialize()) return true;
    char reason[1024];
    if (HalvoEngine_GetStartError(reason, sizeof reason) != 0)
        return fail(std::string("the engine could not start: ") + reason);
    return fail("the engine could not start; the reason is in " + LogFileText());
}

}  // namespace HalvoCli
