// The optimisation run, as the engine starts and records it.
#include "core/engine.h"

namespace Halvo::Core {

Optimizer::OptimizationResult Engine::OptimizeSystem() { return {}; }

}  // namespace Halvo::Core
