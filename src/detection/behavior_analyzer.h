// The behaviour-analysis component: the paths of the Windows system processes.
#ifndef HALVO_DETECTION_BEHAVIOR_ANALYZER_H_
#define HALVO_DETECTION_BEHAVIOR_ANALYZER_H_

#include <string>
#include <vector>

namespace Halvo::Detection {

// Holds one fixed list, filled by the constructor and read-only afterwards.
// Runs no thread; nothing feeds it.
class BehaviorAnalyzer {
public:
    BehaviorAnalyzer();

    const std::vector<std::u16string>& SystemProcesses() const { return systemProcesses_; }

private:
    std::vector<std::u16string> systemProcesses_;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_BEHAVIOR_ANALYZER_H_
