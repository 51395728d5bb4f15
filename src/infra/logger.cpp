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
    if (file_.is_open()) file_.close();
    const auto native = Platform::ToNative(filePath_);
    if (!native) return;
    file_.open(*native, std::ios::out | std::ios::app);
}

bool Logger::IsOpen() {
    std::lock_guard<std::mutex> guard(lock_);
    return file_.is_open();
}

std::string_view Logger::Tag(std::int32_t level) {
    switch (level) {
        case DEBUG: return "DEBUG";
        case INFO: return "INFO ";
        case WARN: return "WARN ";
        case ERROR: return "ERROR";
        case CRIT: return "CRIT ";
        default: return "UNKN ";
    }
}

std::string Logger::FormatLine(std::int64_t unixMillis, std::int32_t level,
                               std::string_view message) {
    std::int64_t seconds = unixMillis / 1000;
    std::int64_t millis = unixMillis % 1000;
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::tm local = Platform::ToLocalTime(seconds);
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis));

    std::string line;
    line.reserve(40 + message.size());
    line.append("[").append(stamp).append("] [").append(Tag(level)).append("] ");
    line.append(message);
    return line;
}

void Logger::Log(std::int32_t level, std::string_view message) {
    if (level < minLevel_) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = std::chrono::system_clock::now();
    const std::int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::string line = FormatLine(millis, level, message);
    if (fileOutput_ && file_.is_open()) {
        file_ << line << '\n';
        file_.flush();
    }
    if (consoleOutput_) {
        std::cout << line << std::endl;
        Platform::OutputDebugText(line + "\n");
    }
}

void Logger::Close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!file_.is_open()) return;
    file_.flush();
    file_.close();
}

}  // namespace Halvo::Infra
