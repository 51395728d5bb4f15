#include "cli.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "common/engine_files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace HalvoCli {

std::u16string ToUtf16(const std::string& utf8) {
    return Halvo::Platform::Utf8ToUtf16(Halvo::Platform::SanitizeUtf8(utf8));
}

std::string ToUtf8(const halvo_char16_t* text) { return Halvo::Platform::Utf16ToUtf8(text); }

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
        return fail("drive C: is HALVO_DRIVE_C=" + Halvo::Platform::DriveFolder('C').string() + ", which " +
                    (ec == std::errc::no_such_file_or_directory ? std::string("does not exist")
                                                                : "cannot be used: " + ec.message()) +
                    " (a drive named by HALVO_DRIVE_C is never created)");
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
    return fail(reason);
}

}  // namespace HalvoCli
