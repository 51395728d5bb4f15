// The heuristic vocabularies and the behaviour analyzer's process list.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/behavior_analyzer.h"
#include "detection/heuristic_analyzer.h"

namespace Halvo::Detection {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// What an edit of the lists could get wrong: an entry lost or added, an
// empty entry, one entry twice (in any case), a system process outside
// System32 or not an .exe.
TEST(AnalyzersTest, ListsHoldTheirEntriesOnceAndSystemProcessesAreSystem32Programs) {
    const HeuristicAnalyzer h;
    struct List {
        const char* name;
        const std::vector<std::string>& entries;
        std::size_t size;
    };
    for (const List& list : {List{"keywords", h.SuspiciousKeywords(), 21}, List{"apis", h.SuspiciousApis(), 15},
                             List{"packers", h.PackerNames(), 9}}) {
        EXPECT_EQ(list.entries.size(), list.size) << list.name;
        std::set<std::string> seen;
        for (const std::string& entry : list.entries) {
            EXPECT_FALSE(entry.empty()) << list.name;
            EXPECT_TRUE(seen.insert(Lower(entry)).second) << list.name << ": " << entry;
        }
    }
    const BehaviorAnalyzer behavior;
    const auto& processes = behavior.SystemProcesses();
    EXPECT_EQ(processes.size(), 5u);
    const std::u16string folder = u"C:\\Windows\\System32\\";
    const std::set<std::u16string> unique(processes.begin(), processes.end());
    EXPECT_EQ(unique.size(), processes.size());
    for (const std::u16string& path : processes) {
        EXPECT_EQ(path.rfind(folder, 0), 0u);
        EXPECT_GT(path.size(), folder.size() + 4);
        EXPECT_EQ(path.substr(path.size() - 4), u".exe");
        EXPECT_EQ(path.find(u'\\', folder.size()), std::u16string::npos);
    }
}

}  // namespace
}  // namespace Halvo::Detection
