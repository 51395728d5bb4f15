#include "protection/quarantine_manager.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace Halvo::Protection {

QuarantineManager::~QuarantineManager() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) {
        entries_.clear();
        initialized_ = false;
    }
}

bool QuarantineManager::Initialize(const Infra::QuarantineSettings& settings) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (initialized_) return true;
    quarantinePath_ = settings.quarantinePath;
    try {
        if (quarantinePath_.empty()) return false;
        const auto native = Platform::ToNative(quarantinePath_);
        if (!native) return false;
        std::error_code ec;
        std::filesystem::create_directories(*native, ec);
        if (ec) return false;
        if (!std::filesystem::is_directory(*native, ec)) return false;
    } catch (const std::exception&) {
        return false;
    }
    initialized_ = true;
    return true;
}

std::vector<QuarantineEntry> QuarantineManager::GetEntries() {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_;
}

std::u16string QuarantineManager::QuarantinePath() {
    std::lock_guard<std::mutex> guard(mutex_);
    return quarantinePath_;
}

}  // namespace Halvo::Protection
