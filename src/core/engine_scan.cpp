// Scan operations of the engine.
#include "core/engine.h"

namespace Halvo::Core {

Detection::ScanResult Engine::ScanFile(std::u16string_view) { return {}; }
Detection::ScanResult Engine::ScanDirectory(std::u16string_view, bool) { return {}; }
Detection::ScanResult Engine::QuickScan() { return {}; }
Detection::ScanResult Engine::FullScan() { return {}; }

}  // namespace Halvo::Core
