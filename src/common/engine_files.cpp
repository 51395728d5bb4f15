/*
 * Derives each of the engine's paths from one root under the common application data folder, so a
 * change in EngineFolder moves logs, configuration, database and reports together.
 */
#include "common/engine_files.h"

#include "platform/known_folders.h"

namespace Halvo::Common {

std::u16string EngineFolder() { return Platform::CommonAppData() + u"\\Halvo"; }
std::u16string LogFolder() { return EngineFolder() + u"\\Logs"; }
std::u16string LogFile() { return LogFolder() + u"\\halvo.log"; }
std::u16string ConfigFile() { return EngineFolder() + u"\\config.json"; }
std::u16string DatabaseFile() { return EngineFolder() + u"\\Database\\virus.db"; }
std::u16string ReportsFolder() { return EngineFolder() + u"\\Reports"; }

}  // namespace Halvo::Common
