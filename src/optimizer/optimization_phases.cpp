// The registry, service and memory phases.
#include <algorithm>
#include <system_error>

#include "optimizer/system_optimizer.h"
#include "platform/memory.h"
#include "platform/services.h"

namespace Halvo::Optimizer {

// What a registry clean-up should remove (stale uninstall entries under
// HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall, orphaned
// Software\Classes entries, dead Run entries) is not settled, so nothing is
// removed.
std::uint32_t SystemOptimizer::CleanRegistry() { return 0; }

std::uint32_t SystemOptimizer::OptimizeServices() {
    if (skipServices_) return 0;
    std::uint32_t changed = 0;
    for (const std::u16string& name : optionalServices_) {
        if (std::find(essentialServices_.begin(), essentialServices_.end(), name) != essentialServices_.end())
            continue;
        if (ChangeServiceStartType(name)) ++changed;
    }
    return changed;
}

bool SystemOptimizer::ChangeServiceStartType(std::u16string_view serviceName) {
    std::error_code ec;
    auto manager = Platform::ServiceManager::OpenWithFullAccess(ec);
    if (!manager) return false;
    auto service = manager->OpenForChange(serviceName, ec);
    if (!service) return false;
    return !service->SetStartType(Platform::ServiceStartType::kDisabled);
}

void SystemOptimizer::OptimizeMemory() { Platform::TrimWorkingSet(); }

}  // namespace Halvo::Optimizer
