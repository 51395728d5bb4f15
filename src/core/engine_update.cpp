// Signature-database update and version.
#include "core/engine.h"

namespace Halvo::Core {

bool Engine::UpdateDatabase() { return false; }

std::optional<std::string> Engine::DatabaseVersion() { return std::nullopt; }

}  // namespace Halvo::Core
