// Health summary and database update.
#include "core/engine.h"

#include "protection/quarantine_manager.h"

namespace Halvo::Core {

HealthRecord Engine::GetSystemHealth() {
    HealthRecord record;
    if (!initialized_) return record;
    record.score = 100;
    record.realtimeActive = false;  // no realtime monitor yet
    if (!record.realtimeActive) record.score -= 30;
    if (quarantineManager_) record.quarantinedItems = quarantineManager_->GetEntries().size();
    return record;
}

bool Engine::UpdateDatabase() { return false; }

std::optional<std::string> Engine::DatabaseVersion() { return std::nullopt; }

}  // namespace Halvo::Core
