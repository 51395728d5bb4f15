// The engine's log file, halvo.log.
#ifndef HALVO_INFRA_LOGGER_H_
#define HALVO_INFRA_LOGGER_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/engine_files.h"

namespace Halvo::Infra {

// Severity of a log line. The names are not DEBUG or ERROR: those are
// macros under <windows.h> and in builds with -DDEBUG.
enum LogLevel : std::int32_t { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kCrit = 4 };

// Writes lines "[YYYY-MM-DD HH:MM:SS.mmm] [TAG  ] message" in local time,
// appending to one file, each line with one write. A message's control
// characters are escaped (see EscapeControls), so that no text that reaches
// a message (a file name, a threat name, an error text) can end its line or
// forge another. All methods may be called from any thread; `lock_` makes
// each line atomic. I/O failures are never reported: after a failed write
// later lines are dropped.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stores the path and, with file output on, opens it for appending (the
    // folder must exist). A path that is a link, a FIFO or anything but a
    // regular file is not opened (see Platform::AppendFile). The caller
    // checks IsOpen afterwards.
    void SetLogFile(std::u16string_view path);
    bool IsOpen();
    // Why the last SetLogFile did not open the file (no_such_file_or_directory
    // for a path with no place here); clear when it did.
    std::error_code OpenError();

    // Drops lines below minLevel (INFO); unknown levels are tagged "UNKN ".
    void Log(std::int32_t level, std::string_view message);
    // As Log, but only if no other thread holds the log at this moment (at
    // process end, when the thread that held it may be gone); false when the
    // line was not written for that reason.
    bool TryLog(std::int32_t level, std::string_view message);

    // Flushes and closes the file; later lines are dropped.
    void Close();

    // The five-character tag of a level.
    static std::string_view Tag(std::int32_t level);
    // Formats one line (without its line end) for the given clock reading;
    // the message is escaped.
    static std::string FormatLine(std::int64_t unixMillis, std::int32_t level,
                                  std::string_view message);
    // `text` with each control character written as an escape: "\n", "\r",
    // "\t", "\xNN" for the other C0 controls and DEL, "\u0085" style for
    // the C1 controls and the Unicode line and paragraph separators. Every
    // other byte (backslashes and invalid UTF-8 included) is kept.
    static std::string EscapeControls(std::string_view text);

private:
    void LogLocked(std::int32_t level, std::string_view message);  // lock_ held

    std::u16string filePath_;
    Platform::AppendFile file_;
    std::error_code openError_;
    bool failed_ = false;
    const std::int32_t minLevel_ = kInfo;
    const bool consoleOutput_ = false;
    const bool fileOutput_ = true;
    std::mutex lock_;
};

}  // namespace Halvo::Infra

#endif  // HALVO_INFRA_LOGGER_H_
