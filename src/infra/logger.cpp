/*
 * Turns log messages into stamped single lines and appends them to the log file. Log and TryLog
 * drop lines below the minimum level, take the lock and pass the rest to LogLocked, which reads
 * the clock, builds the line through FormatLine and writes it. SetLogFile has to succeed before a
 * line can reach the file. A failed write mutes the file output until SetLogFile is called again.
 */
#include "infra/logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/paths.h"

namespace Halvo::Infra {

Logger::~Logger() { Close(); }

void Logger::SetLogFile(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(lock_);
    filePath_ = std::u16string(path);
    if (!fileOutput_) return;
    // The old file is closed before the new path is tried, so a path that cannot be converted or
    // opened leaves no file open and later lines don't go on into the old one.
    file_.Close();
    failed_ = false;
    openError_.clear();
    const auto native = Platform::ToNative(filePath_);
    if (!native) {
        openError_ = std::make_error_code(std::errc::no_such_file_or_directory);
        return;
    }
    openError_ = file_.Open(*native);
}

std::error_code Logger::OpenError() {
    std::lock_guard<std::mutex> guard(lock_);
    return openError_;
}

bool Logger::IsOpen() {
    std::lock_guard<std::mutex> guard(lock_);
    return file_.IsOpen();
}

std::string_view Logger::Tag(std::int32_t level) {
    switch (level) {
        case kDebug: return "DEBUG";
        case kInfo: return "INFO ";
        case kWarn: return "WARN ";
        case kError: return "ERROR";
        case kCrit: return "CRIT ";
        default: return "UNKN ";
    }
}

std::string Logger::FormatLine(std::int64_t unixMillis, std::int32_t level,
                               std::string_view message) {
    std::int64_t seconds = unixMillis / 1000;
    std::int64_t millis = unixMillis % 1000;
    // Division truncates toward zero, so a reading before 1970 leaves a negative remainder. For
    // -1500 it gives -1 and -500, which become second -2 and 500 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::tm local = Platform::ToLocalTime(seconds);
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Writes over the NUL that strftime left at index n, so the milliseconds follow the seconds
    // directly.
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis));

    std::string line;
    // The fixed part takes 34 characters with a four-digit year; escapes may still make the line
    // grow past this.
    line.reserve(40 + message.size());
    line.append("[").append(stamp).append("] [").append(Tag(level)).append("] ");
    line.append(EscapeControls(message));
    return line;
}

std::string Logger::EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20,
        // so the comparisons use the unsigned value.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F, NEL among them.
            const auto low = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[low >> 4];
            out += kHex[low & 0xF];
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Logger::Log(std::int32_t level, std::string_view message) {
    if (level < minLevel_) return;
    std::lock_guard<std::mutex> guard(lock_);
    LogLocked(level, message);
}

bool Logger::TryLog(std::int32_t level, std::string_view message) {
    // A line below the minimum level counts as dealt with, so false only ever means that the lock
    // was taken.
    if (level < minLevel_) return true;
    std::unique_lock<std::mutex> guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    LogLocked(level, message);
    return true;
}

void Logger::LogLocked(std::int32_t level, std::string_view message) {
    // The clock is read with the lock held, so lines are stamped in the order in which they are
    // written.
    const auto now = std::chrono::system_clock::now();
    const std::int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string line = FormatLine(millis, level, message);
    if (fileOutput_ && file_.IsOpen() && !failed_) {
        // A line the disk took only in part would run into the next one.
        if (file_.Append(line + std::string(Platform::kTextLineEnd))) failed_ = true;
    }
    if (consoleOutput_) {
        std::cout << line << std::endl;
        Platform::OutputDebugText(line + "\n");
    }
}

void Logger::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    file_.Close();
}

}  // namespace Halvo::Infra
