// The engine's log file, halvo.log.
#ifndef HALVO_INFRA_LOGGER_H_
#define HALVO_INFRA_LOGGER_H_

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace Halvo::Infra {

enum LogLevel : std::int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, CRIT = 4 };

// Writes lines "[YYYY-MM-DD HH:MM:SS.mmm] [TAG  ] message" in local time,
// appending to one file and flushing after every line. All methods may be
// called from any thread; `lock_` makes each line atomic. I/O failures are
// never reported: a failed stream silently drops later lines.
class Logger {
public:
    Logger() = default;
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stores the path and, with file output on, opens it for appending (the
    // folder must exist). The caller checks IsOpen afterwards.
    void SetLogFile(std::u16string_view path);
    bool IsOpen();

    // Drops lines below minLevel (INFO); unknown levels are tagged "UNKN ".
    void Log(std::int32_t level, std::string_view message);

    // Flushes and closes the file; later lines are dropped.
    void Close();

    // The five-character tag of a level.
    static std::string_view Tag(std::int32_t level);
    // Formats one line (without its line end) for the given clock reading.
    static std::string FormatLine(std::int64_t unixMillis, std::int32_t level,
                                  std::string_view message);

private:
    std::u16string filePath_;
    std::ofstream file_;
    const std::int32_t minLevel_ = INFO;
    const bool consoleOutput_ = false;
    const bool fileOutput_ = true;
    std::mutex lock_;
};

}  // namespace Halvo::Infra

#endif  // HALVO_INFRA_LOGGER_H_
