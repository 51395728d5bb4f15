/*
 * Keeps one JSON settings document behind `lock_` and turns its sections into typed records.
 * LoadDefaults and Load each replace the document, and a loaded file is not merged with the
 * defaults, so the getters supply a fallback for a key the file leaves out. Every getter fills a
 * fresh record under the lock, so a later load shows only in records fetched after it. Bad values
 * are treated differently: the quarantine getter stops at the first, while the archive and update
 * getters go on to the other keys and can report the refusal as text. `lock_` is not recursive, so
 * a method holding it must not call another that takes it.
 */
#include "infra/config.h"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "platform/engine_files.h"
#include "platform/known_folders.h"
#include "platform/paths.h"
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
        // Both bounds are exclusive and lie just outside what truncation can bring back into
        // range: 2147483647.9 passes and becomes 2147483647, -2147483648.5 becomes -2147483648,
        // and 2147483648.0 throws.
        if (!(value > -2147483649.0 && value < 2147483648.0))
            throw std::out_of_range(std::string(key) + " is out of range");
    }
    return it->get<std::int32_t>();
}

// "C:\ProgramData\Halvo\Quarantine": below the common application data
// folder, wherever the system has it.
std::u16string DefaultQuarantinePath() { return Platform::CommonAppData() + u"\\Halvo\\Quarantine"; }

}  // namespace

// Touches no member, so it can be called with or without `lock_` held. The nested braces become
// objects because each inner list is a pair that starts with a string; `json::array()` is spelled
// out because empty braces would not give an array.
json Config::Defaults() {
    return json{
        {"scan",
         {{"scanArchives", true},
          {"scanHidden", true},
          {"heuristicEnabled", true},
          {"behaviorAnalysisEnabled", true},
          {"maxFileSize", 100},
          {"scanThreads", 4},
          {"exclusions", json::array()},
          {"archiveMaxTotalSize", 400},
          {"archiveMaxMemberSize", 100},
          {"archiveMaxDepth", 16},
          {"archiveMaxMembers", 10000},
          {"archiveMaxRatio", 1000},
          {"archiveTimeLimit", 120}}},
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
         {{"quarantinePath", Platform::Utf16ToUtf8(DefaultQuarantinePath())},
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
        // A true result means the read failed. Like a path that cannot be converted, it returns
        // before `document_` is touched, so the settings in use stay.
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
        // An absent section and a malformed one part ways here: the first goes on as an empty
        // object and gets the default path and counts, the second returns the record as
        // constructed.
        const json section = it != document_.end() ? *it : json::object();
        if (!section.is_object()) return result;

        if (section.contains("quarantinePath"))
            result.quarantinePath =
                Platform::Utf8ToUtf16(section.at("quarantinePath").get<std::string>());
        else
            result.quarantinePath = DefaultQuarantinePath();

        // The fallbacks repeat the numbers in Defaults() and must be changed together with them.
        // Order matters too: if this read throws, for example on `true`, the path above is kept
        // but autoDeleteDays is never read.
        result.maxQuarantineSize = ReadCount(section, "maxQuarantineSize", 1024);
        result.autoDeleteDays = ReadCount(section, "autoDeleteDays", 30);
    } catch (const std::exception&) {
        // The record stays as far as it was filled.
    }
    return result;
}

ArchiveSettings Config::GetArchiveSettings(std::vector<std::string>* problems) {
    ArchiveSettings result;
    std::lock_guard<std::mutex> guard(lock_);
    try {
        if (!document_.is_object()) return result;
        const auto it = document_.find("scan");
        if (it == document_.end() || !it->is_object()) return result;
        const json& section = *it;
        const auto complain = [&](const std::string& text) {
            if (problems != nullptr) problems->push_back(text);
        };
        if (const auto value = section.find("scanArchives"); value != section.end()) {
            if (value->is_boolean())
                result.scanArchives = value->get<bool>();
            else
                complain("config.json: scan.scanArchives is not true or false; using true");
        }
        // A whole number from `min` to `max`, times `unit`.
        const auto number = [&](const char* key, std::uint64_t min, std::uint64_t max, std::uint64_t unit,
                                auto& field) {
            // `field` still holds its built-in value when this runs, and an absent key leaves it
            // so without a complaint.
            const auto value = section.find(key);
            if (value == section.end()) return;
            // Whole numbers only: 1.5 or true are no limit.
            const bool whole = value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0);
            // Numbers parsed from a file are unsigned unless negative, but those in Defaults()
            // come from int literals and are stored signed, hence the second half of the test
            // above. A refused value reads as 0 here, so `whole` must be tested again below: where
            // `min` is 0, a text would otherwise pass as a valid 0.
            const std::uint64_t given = whole ? value->get<std::uint64_t>() : 0;
            if (whole && given >= min && given <= max) {
                field = static_cast<std::remove_reference_t<decltype(field)>>(given * unit);
                return;
            }
            // Dividing by `unit` turns the untouched field back into the unit the user writes, so
            // a limit of 104857600 bytes is reported as 100.
            complain("config.json: scan." + std::string(key) + " must be a whole number from " + std::to_string(min) +
                     " to " + std::to_string(max) + "; using " + std::to_string(field / unit));
        };
        // The unit is a 64-bit parameter, so the product cannot overflow: the largest value,
        // 1048576, gives 2^40 bytes.
        number("archiveMaxTotalSize", 1, 1u << 20, 1u << 20, result.maxTotalBytes);
        number("archiveMaxMemberSize", 1, 1u << 20, 1u << 20, result.maxMemberBytes);
        number("archiveMaxDepth", 1, 1000, 1, result.maxDepth);
        number("archiveMaxMembers", 1, 100000000, 1, result.maxMembers);
        number("archiveMaxRatio", 0, 1000000000, 1, result.maxRatio);
        // Seconds in the file, milliseconds in the record: 120 becomes 120000. Zero is accepted
        // here and for the ratio, but not for the other limits.
        number("archiveTimeLimit", 0, 86400, 1000, result.timeLimitMs);
    } catch (const std::exception&) {
        // Defaults for what was not read.
    }
    return result;
}

UpdateSettings Config::GetUpdateSettings() {
    UpdateSettings result;
    // Taken from Defaults() so that the address is written in one place; it stays when the key is
    // absent or refused.
    result.server = Defaults()["update"]["updateServer"].get<std::string>();
    std::lock_guard<std::mutex> guard(lock_);
    if (!document_.is_object()) return result;
    const auto it = document_.find("update");
    if (it == document_.end()) return result;
    if (!it->is_object()) {
        result.problems.push_back("update is not an object");
        return result;
    }
    const json& section = *it;
    // `accept` stores the value and returns true, or returns false with the field unchanged.
    // Nothing here catches exceptions, so each `accept` has to check the JSON type before `get`,
    // which throws on a mismatch.
    const auto take = [&](const char* key, auto&& accept, const char* expected) {
        const auto value = section.find(key);
        if (value == section.end()) return;
        if (!accept(*value)) result.problems.push_back(std::string("update.") + key + " is not " + expected);
    };
    // The comma makes the expression true whatever was assigned; without it, a valid `false` would
    // be reported as a problem.
    take("autoUpdate", [&](const json& v) { return v.is_boolean() && (result.autoUpdate = v.get<bool>(), true); },
         "true or false");
    take("updateInterval",
         [&](const json& v) {
             // Fractions are allowed, so 0.5 is half an hour; the upper limit, 8784 hours, is
             // itself accepted.
             if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > 24.0 * 366) return false;
             result.intervalHours = v.get<double>();
             return true;
         },
         "a number of hours above 0 and at most a year");
    take("updateServer", [&](const json& v) { return v.is_string() && (result.server = v.get<std::string>(), true); },
         "a string");
    take("caFile", [&](const json& v) { return v.is_string() && (result.caFile = v.get<std::string>(), true); },
         "a string");
    take("trustedKeys",
         [&](const json& v) {
             if (!v.is_array()) return false;
             // Collected apart and moved in only at the end, so one entry that is not a string
             // refuses the whole list instead of leaving half of it. An empty list is accepted.
             std::vector<std::string> keys;
             for (const json& key : v) {
                 if (!key.is_string()) return false;
                 keys.push_back(key.get<std::string>());
             }
             result.trustedKeys = std::move(keys);
             return true;
         },
         "a list of key texts");
    take("maxDownloadSize",
         [&](const json& v) {
             if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 65536)
                 return false;
             // The range check comes first and keeps the shift within 64 bits: 65536 gives 2^36
             // bytes.
             result.maxDownloadBytes = v.get<std::uint64_t>() << 20;
             return true;
         },
         "a whole number of MiB from 1 to 65536");
    take("timeout",
         [&](const json& v) {
             if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 86400)
                 return false;
             result.timeoutSeconds = static_cast<std::int32_t>(v.get<std::uint64_t>());
             return true;
         },
         "a whole number of seconds from 1 to 86400");
    return result;
}

json Config::Document() {
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, which the caller can read or change without affecting
    // the settings in use.
    return document_;
}

}  // namespace Halvo::Infra
