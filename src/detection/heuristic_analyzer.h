// Vocabularies of suspicious words, API names and packer names.
#ifndef HALVO_DETECTION_HEURISTIC_ANALYZER_H_
#define HALVO_DETECTION_HEURISTIC_ANALYZER_H_

#include <string>
#include <vector>

namespace Halvo::Detection {

// Holds three fixed lists, filled by the constructor and read-only afterwards
// (so any thread may read them). No scan consults them.
class HeuristicAnalyzer {
public:
    HeuristicAnalyzer();

    const std::vector<std::string>& SuspiciousKeywords() const { return suspiciousKeywords_; }
    const std::vector<std::string>& SuspiciousApis() const { return suspiciousApis_; }
    const std::vector<std::string>& PackerNames() const { return packerNames_; }

private:
    std::vector<std::string> suspiciousKeywords_;
    std::vector<std::string> suspiciousApis_;
    std::vector<std::string> packerNames_;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_HEURISTIC_ANALYZER_H_
