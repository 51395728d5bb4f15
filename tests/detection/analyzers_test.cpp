// The heuristic vocabularies and the behaviour analyzer's process list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection/behavior_analyzer.h"
#include "detection/heuristic_analyzer.h"

namespace Halvo::Detection {
namespace {

TEST(AnalyzersTest, HeuristicListsKeepTheirSizesOrderAndSpelling) {
    const HeuristicAnalyzer h;
    ASSERT_EQ(h.SuspiciousKeywords().size(), 21u);
    ASSERT_EQ(h.SuspiciousApis().size(), 15u);
    ASSERT_EQ(h.PackerNames().size(), 9u);
    EXPECT_EQ(h.SuspiciousKeywords().front(), "encrypt");
    EXPECT_EQ(h.SuspiciousKeywords().back(), "stratum");
    EXPECT_EQ(h.SuspiciousApis().front(), "VirtualAllocEx");
    EXPECT_EQ(h.SuspiciousApis().back(), "ZwQuerySystemInformation");
    EXPECT_EQ(h.PackerNames().front(), "UPX");
    EXPECT_EQ(h.PackerNames().back(), "ExeCryptor");
}

TEST(AnalyzersTest, SystemProcessesAreTheFiveSystem32Paths) {
    EXPECT_THAT(BehaviorAnalyzer().SystemProcesses(),
                ::testing::ElementsAre(u"C:\\Windows\\System32\\svchost.exe", u"C:\\Windows\\System32\\explorer.exe",
                                       u"C:\\Windows\\System32\\services.exe", u"C:\\Windows\\System32\\lsass.exe",
                                       u"C:\\Windows\\System32\\csrss.exe"));
}

}  // namespace
}  // namespace Halvo::Detection
