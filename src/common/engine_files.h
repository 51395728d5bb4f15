// Where the engine keeps its own files, as Windows paths of the machine:
// all below "C:\ProgramData\Halvo" (the common application data folder).
#ifndef HALVO_COMMON_ENGINE_FILES_H_
#define HALVO_COMMON_ENGINE_FILES_H_

#include <string>

namespace Halvo::Common {

// "C:\ProgramData\Halvo".
std::u16string EngineFolder();
// "...\Halvo\Logs" and "...\Halvo\Logs\halvo.log".
std::u16string LogFolder();
std::u16string LogFile();
// "...\Halvo\config.json".
std::u16string ConfigFile();
// "...\Halvo\Database\virus.db".
std::u16string DatabaseFile();
// "...\Halvo\Reports", which holds history.dat.
std::u16string ReportsFolder();

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_ENGINE_FILES_H_
