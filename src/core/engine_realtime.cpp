// Real-time protection control.
#include "core/engine.h"

#include <string>

#include "infra/logger.h"
#include "platform/text.h"
#include "protection/realtime_monitor.h"

namespace Halvo::Core {

using Infra::ERROR;
using Infra::INFO;
using Infra::WARN;

bool Engine::StartRealtimeProtection() {
    if (!initialized_ || !realtimeMonitor_) return false;
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    Log(INFO, "Starting realtime protection");
    realtimeMonitor_->SetThreatCallback(
        [this](const std::u16string& path, const std::string& reason) { OnRealtimeThreat(path, reason); });
    // A refused watcher thread raises; the monitor is then stopped again.
    const bool started = realtimeMonitor_->Start();
    if (started)
        Log(INFO, "Realtime protection started");
    else
        Log(ERROR, "Failed to start realtime protection");
    return started;
}

bool Engine::StopRealtimeProtection() {
    if (!initialized_ || !realtimeMonitor_) return false;
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    Log(INFO, "Stopping realtime protection");
    const bool stopped = realtimeMonitor_->Stop();
    if (stopped) Log(INFO, "Realtime protection stopped");
    return stopped;
}

void Engine::StopRealtimeComponents() {
    std::lock_guard<std::mutex> guard(realtimeMutex_);
    if (realtimeMonitor_ && realtimeMonitor_->IsRunning()) realtimeMonitor_->Stop();
}

void Engine::OnRealtimeThreat(const std::u16string& path, const std::string& reason) {
    (void)reason;  // the threat's name; the line names the file only
    Log(WARN, "Realtime threat detected: " + Platform::Utf16UnitsToUtf8(path));
}

}  // namespace Halvo::Core
