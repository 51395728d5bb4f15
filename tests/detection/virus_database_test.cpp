/*
 * Loads small signature databases and checks which name a content is reported under, before any
 * load, after good and failed loads, when a matcher fails, and while other threads scan. Tests
 * write a database file and then load it, since VirusDatabase takes its records from a path.
 * Content goes in whole through FindPattern, or in pieces through BeginScan, Feed and Finish.
 * Either way the answer is the first record in file order that occurs in it, not the one found
 * earliest in the content.
 */
#include "detection/virus_database.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detection/testing.h"
#include "platform/text.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

// GoogleTest builds a new fixture for each test, so database_ starts out unloaded, which the first
// test relies on.
class VirusDatabaseTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    VirusDatabase database_;

    // A file of this test's own folder (on Windows C: is the machine's,
    // shared by the tests running at once).
    std::u16string Db(std::u16string_view name) const {
        return root_.Own(u"C:\\db\\" + std::u16string(name));
    }

    // Overwrites the same virus.db on each call and passes on the result of Load for the caller to
    // assert.
    bool LoadSignatures(const Testing::Signatures& signatures, const std::string& version = "1.2.3") {
        root_.WriteFile(Db(u"virus.db"), Testing::MakeDatabase(signatures, version));
        return database_.Load(Db(u"virus.db"));
    }
};

TEST_F(VirusDatabaseTest, EmptyUntilLoaded) {
    EXPECT_EQ(database_.GetVersion(), "0.0.0");
    EXPECT_EQ(database_.RecordCount(), 0u);
    // A miss must leave the caller's string alone, so it starts with a value that would show a
    // change.
    std::string name = "unchanged";
    EXPECT_FALSE(database_.FindPattern("anything", name));
    EXPECT_EQ(name, "unchanged");
}

TEST_F(VirusDatabaseTest, FirstRecordInFileOrderWins) {
    // The record with the empty pattern comes first: if it counted as found everywhere, it would
    // win each search below.
    ASSERT_TRUE(LoadSignatures({{"Empty", ""}, {"Late.InContent", "BBB"}, {"Early.InContent", "AAA"}}));
    std::string name;
    EXPECT_TRUE(database_.FindPattern("AAA...BBB", name));
    EXPECT_EQ(name, "Late.InContent");  // listed first, found later in the content
    EXPECT_FALSE(database_.FindPattern("AA", name));  // content shorter than every pattern
}

TEST_F(VirusDatabaseTest, PiecewiseScanAgreesWithFindPattern) {
    ASSERT_TRUE(LoadSignatures({{"Split", "0123456789"}}));
    auto scan = database_.BeginScan();
    // Neither piece holds the whole pattern: "01234" ends the first and "56789" starts the second,
    // so the scan has to keep its state between calls.
    scan.Feed("xx01234");
    scan.Feed("56789yy");
    std::string name;
    ASSERT_TRUE(scan.Finish(name));
    EXPECT_EQ(name, "Split");
}

TEST_F(VirusDatabaseTest, FailedReloadKeepsTheSignaturesInUse) {
    ASSERT_TRUE(LoadSignatures({{"Old.Sig", "old-pattern"}}, "1.0.0"));
    // An empty file, text that is no database, and 32 zero bytes. After each, the version and the
    // pattern of the first load must still be there.
    for (const std::string& bad : {std::string(), std::string("not a database at all...."), std::string(32, '\0')}) {
        root_.WriteFile(Db(u"virus.db"), bad);
        std::string reason;
        EXPECT_FALSE(database_.Load(Db(u"virus.db"), &reason));
        EXPECT_NE(reason.find(Platform::Utf16ToUtf8(Db(u"virus.db"))), std::string::npos) << reason;
        EXPECT_EQ(database_.GetVersion(), "1.0.0");
        std::string name;
        EXPECT_TRUE(database_.FindPattern("..old-pattern..", name));
        EXPECT_EQ(name, "Old.Sig");
    }
    // The reason argument may be left out. A missing file is refused like a bad one and the single
    // record stays.
    EXPECT_FALSE(database_.Load(Db(u"missing.db")));
    EXPECT_EQ(database_.RecordCount(), 1u);
}

TEST_F(VirusDatabaseTest, MatcherFailureFallsBackToAnotherMatcher) {
    ASSERT_TRUE(LoadSignatures({{"First", "aaaa"}, {"Second", "bbbb"}}));
    TestHooks::SetScanFault<PatternMatcher>(true);
    std::string name;
    // The result is kept and the fault switched off before anything is checked, so it can't reach
    // later tests. "bbbb" stands first in the content, yet the fallback too must answer by record
    // order.
    const bool found = database_.FindPattern("..bbbb..aaaa", name);
    TestHooks::SetScanFault<PatternMatcher>(false);
    EXPECT_TRUE(found);
    EXPECT_EQ(name, "First");
}

// Found by fuzzing: Hyperscan 5.4.0 fails with HS_UNKNOWN_ERROR when
// scanning for this pair of literals in some builds; the answer must still be
// the linear walk's.
TEST_F(VirusDatabaseTest, LiteralsHyperscanFailsOnStillMatchLikeTheLinearWalk) {
    // The lengths are given because the literals contain zero bytes, which would otherwise end the
    // string at once.
    const std::string shortOne("\x00\x00\x62", 3);
    std::string longOne("\x00\x00\x01\x00\x41\x01\x00\x00\x00\x09\x00\x00\x00\x00\x00\x05\x00\x4f\x00\x21\x00\x41", 22);
    longOne.append(44, '\xca');
    ASSERT_TRUE(LoadSignatures({{"Short", shortOne}, {"Long", longOne}}));
    // Views into the two strings above, in the same order as the records, so index 0 from the
    // linear walk means Short.
    const std::vector<std::string_view> patterns = {shortOne, longOne};
    // In the first content both occur and Short wins, though it comes last. The fourth is the
    // 66-byte Long without its final byte, so nothing matches.
    const std::string contents[] = {longOne + shortOne, "xx" + longOne, shortOne, longOne.substr(0, 65),
                                    std::string(1000, '\xca') + longOne};
    for (const std::string& content : contents) {
        std::string name;
        const auto expected = FindFirstLinear(patterns, content);
        EXPECT_EQ(database_.FindPattern(content, name), expected.has_value());
        if (expected) {
            EXPECT_EQ(name, *expected == 0 ? "Short" : "Long");
        }
    }
}

TEST_F(VirusDatabaseTest, ScansDuringReloadsSeeOldOrNewNeverAMix) {
    // Both databases list the same patterns in the opposite order under their
    // own names: a scan that mixed the record list of one with the matcher of
    // the other would report a name from neither pair below.
    const Testing::Signatures a = {{"A.First", "pattern-one"}, {"A.Second", "pattern-two"}};
    const Testing::Signatures b = {{"B.First", "pattern-two"}, {"B.Second", "pattern-one"}};
    const std::string dbA = Testing::MakeDatabase(a, "1.0.0");
    const std::string dbB = Testing::MakeDatabase(b, "2.0.0");
    root_.WriteFile(Db(u"a.db"), dbA);
    root_.WriteFile(Db(u"b.db"), dbB);
    ASSERT_TRUE(database_.Load(Db(u"a.db")));

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, seenA{0}, seenB{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 4; ++t)
        scanners.emplace_back([&] {
            while (!stop) {
                std::string name;
                auto scan = database_.BeginScan();
                // The content holds both patterns, with "pattern-two" split over the two pieces,
                // so A must answer A.First and B must answer B.First. A.Second or B.Second counts
                // as bad, as does no match.
                scan.Feed("..pattern-t");
                scan.Feed("wo..pattern-one..");
                if (!scan.Finish(name)) ++bad;
                else if (name == "A.First") ++seenA;
                else if (name == "B.First") ++seenB;
                else ++bad;
            }
        });
    // Round 0 loads b over the a already in use, and the two then alternate, so each load really
    // changes the database.
    for (int round = 0; round < 200; ++round)
        ASSERT_TRUE(database_.Load(Db(round % 2 ? u"a.db" : u"b.db")));
    stop = true;
    // The counters are read only after the threads have ended.
    for (auto& t : scanners) t.join();
    EXPECT_EQ(bad, 0);
    // Shows that at least one scan finished with a valid name, so zero bad answers means
    // something.
    EXPECT_GT(seenA + seenB, 0);
}

}  // namespace
}  // namespace Halvo::Detection
