/*
 * Fills the analyzer's fixed list with the full paths of five Windows system processes when it is
 * constructed.
 */
#include "detection/behavior_analyzer.h"

namespace Halvo::Detection {

BehaviorAnalyzer::BehaviorAnalyzer()
    : systemProcesses_{u"C:\\Windows\\System32\\svchost.exe", u"C:\\Windows\\System32\\explorer.exe",
                       u"C:\\Windows\\System32\\services.exe", u"C:\\Windows\\System32\\lsass.exe",
                       u"C:\\Windows\\System32\\csrss.exe"} {}

}  // namespace Halvo::Detection
