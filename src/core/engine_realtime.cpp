// Real-time protection control.
#include "core/engine.h"

namespace Halvo::Core {

bool Engine::StartRealtimeProtection() { return false; }
bool Engine::StopRealtimeProtection() { return false; }

}  // namespace Halvo::Core
