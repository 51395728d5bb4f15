#include "infra/config.h"

#include <exception>
#include <sstream>
#include <stdexcept>

#include "platform/paths.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace Halvo::Infra {

using nlohmann::json;

namespace {

// A count of the quarantine section: the default when absent, an error when
// not a number (the JSON library would otherwise turn true into 1).
std::int32_t ReadCount(const json& section, const char* key, std::int32_t fallback) {
    const auto it = section.find(key);
    if (it == section.end()) return fallback;
    if (!it->is_number())
        throw std::invalid_argument(std::string(key) + " is not a number");
    // A fraction is cut towards zero; one outside the 32-bit range has no
    // value to become (the conversion would be undefined).
    if (it->is_number_float()) {
        const double value = it->get<double>();
        if (!(value > -2147483649.0 && value < 2147483648.0))
            throw std::out_of_range(std::string(key) + " is out of range");
    }
    return it->get<std::int32_t>();
}

}  // namespace

json Config::Defaults() {
    return json{
        {"scan",
         {{"scanArchives", true},
          {"scanHidden", true},
          {"heuristicEnabled", true},
          {"behaviorAnalysisEnabled", true},
          {"maxFileSize", 100},
          {"scanThreads", 4},
          {"exclusions", json::array()}}},
        {"realtime",
         {{"enabled", true},
          {"scanOnAccess", true},
          {"scanOnWrite", true},
          {"scanOnExecute", true},
          {"exclusions", json::array()}}},
        {"update",
         {{"autoUpdate", true},
          {"updateInterval", 24},
          {"updateServer", "https://update.halvo.invalid/api/v1"}}},
        {"quarantine",
         {{"quarantinePath", "C:\\ProgramData\\Halvo\\Quarantine"},
          {"maxQuarantineSize", 1024},
          {"autoDeleteDays", 30}}},
        {"logging",
         {{"level", "info"}, {"consoleOutput", false}, {"fileOutput", true}, {"maxLogSize", 10}}},
    };
}

bool Config::LoadDefaults() {
    std::lock_guard<std::mutex> guard(lock_);
    document_ = Defaults();
    return true;
}

bool Config::Load(std::u16string_view path) {
    std::lock_guard<std::mutex> guard(lock_);
    try {
        const auto native = Platform::ToNative(path);
        if (!native) return false;
        std::string text;
        if (Platform::ReadStateFile(*native, kMaxFileBytes, text)) return false;
        std::istringstream file(std::move(text));
        // operator>> reads one value and leaves whatever follows unread.
        file >> document_;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QuarantineSettings Config::GetQuarantineSettings() {
    QuarantineSettings result;
    std::lock_guard<std::mutex> guard(lock_);
    try {
        if (!document_.is_object()) return result;
        // An object without a quarantine section reads as an empty section.
        const auto it = document_.find("quarantine");
        const json section = it != document_.end() ? *it : json::object();
        if (!section.is_object()) return result;

        if (section.contains("quarantinePath"))
            result.quarantinePath =
                Platform::Utf8ToUtf16(section.at("quarantinePath").get<std::string>());
        else
            result.quarantinePath = u"C:\\ProgramData\\Halvo\\Quarantine";

        result.maxQuarantineSize = ReadCount(section, "maxQuarantineSize", 1024);
        result.autoDeleteDays = ReadCount(section, "autoDeleteDays", 30);
    } catch (const std::exception&) {
        // The record stays as far as it was filled.
    }
    return result;
}

json Config::Document() {
    std::lock_guard<std::mutex> guard(lock_);
    return document_;
}

}  // namespace Halvo::Infra
