#include "common/body_signature.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace Halvo::Common {
namespace {

struct MatchCase {
    const char* pattern;
    const char* offset;
    std::string content;
    std::optional<std::uint64_t> start;  // nullopt: no match
};

std::optional<std::uint64_t> First(const MatchCase& c, TargetType target = TargetType::Any, bool whole = true) {
    BodyPattern p;
    BodyOffset o;
    std::string why;
    EXPECT_TRUE(ParseBodyPattern(c.pattern, p, why)) << c.pattern << ": " << why;
    EXPECT_TRUE(ParseBodyOffset(c.offset, o, why)) << c.offset << ": " << why;
    const auto first = FirstBodyMatch(p, o, target, c.content, whole);
    // The quick answer agrees with the one that finds the start.
    EXPECT_EQ(BodyMatches(p, o, target, c.content, whole), first.has_value()) << c.pattern << " " << c.offset;
    return first;
}

TEST(BodySignatureTest, EachFormMatchesWhereItShould) {
    // 'A' 41, 'B' 42, 'C' 43, 'D' 44, 'E' 45, 'F' 46, 'G' 47, 'H' 48.
    const MatchCase cases[] = {
        {"41424344", "*", "xxABCDyy", 2},
        {"41424344", "*", "xxABCyy", std::nullopt},
        // ?? and nibbles
        {"4142??44", "*", "ABzD", 0},
        {"41424?", "*", "ABJ", 0},           // 0x4A: high nibble 4
        {"41424?", "*", "ABZ", std::nullopt},  // 0x5A
        {"4142?3", "*", "ABS", 0},           // 0x53: low nibble 3
        {"4142?3", "*", "ABT", std::nullopt},
        // * : zero or more bytes, also none at all
        {"4142*4748", "*", "ABGH", 0},
        {"4142*4748", "*", "AB0123GH", 0},
        {"4142*4748", "*", "GHAB", std::nullopt},
        // {n}, {n-m}, {-n}, {n-}
        {"4142{2}4546", "*", "ABxxEF", 0},
        {"4142{2}4546", "*", "ABxEF", std::nullopt},
        {"4142{1-3}4546", "*", "ABxxxEF", 0},
        {"4142{1-3}4546", "*", "ABEF", std::nullopt},
        {"4142{1-3}4546", "*", "ABxxxxEF", std::nullopt},
        {"4142{-2}4344", "*", "ABCD", 0},  // {-n} takes 0 bytes too
        {"4142{-2}4344", "*", "ABxxCD", 0},
        {"4142{-2}4344", "*", "ABxxxCD", std::nullopt},
        {"4142{3-}4748", "*", "ABxxxxxxGH", 0},
        {"4142{3-}4748", "*", "ABxxGH", std::nullopt},
        // a gap right at the start or the end of the file
        {"??4142", "*", "AB", std::nullopt},
        {"??4142", "*", "xAB", 0},
        {"{2}4142", "*", "xAB", std::nullopt},
        {"{2}4142", "*", "xyAB", 0},
        {"4142{2}", "*", "xABy", std::nullopt},
        {"4142{2}", "*", "xAByz", 1},
        {"4142{-2}", "*", "AB", 0},
        // gaps in a row add up; {0} and {-0} are no gap
        {"4142{1}{2}4344", "*", "ABxyzCD", 0},
        {"4142{1}{2}4344", "*", "ABxyCD", std::nullopt},
        {"4142{0}4344", "*", "ABCD", 0},
        {"4142{-0}4344", "*", "ABxCD", std::nullopt},
        {"4142**4344", "*", "ABCD", 0},
        // alternatives, of unequal lengths, and negated
        {"41(42|4243)4445", "*", "ABDE", 0},
        {"41(42|4243)4445", "*", "ABCDE", 0},
        {"41(42|4243)4445", "*", "ACDE", std::nullopt},
        {"4142(4?|??58)59", "*", "ABzXY", 0},
        {"4142!(43|44)4546", "*", "ABxEF", 0},
        {"4142!(43|44)4546", "*", "ABCEF", std::nullopt},
        {"4142!(4344|4546)4748", "*", "ABCEGH", 0},
        {"4142!(4344|4546)4748", "*", "ABCDGH", std::nullopt},
        // offsets
        {"41424344", "2", "xxABCD", 2},
        {"41424344", "1", "xxABCD", std::nullopt},
        {"41424344", "0,3", "xxxABCD", 3},
        {"41424344", "0,3", "xxxxABCD", std::nullopt},
        {"41424344", "EOF-4", "xxABCD", 2},
        {"41424344", "EOF-5", "xABCDx", 1},
        {"41424344", "EOF-4", "ABCDx", std::nullopt},
        {"41424344", "EOF-40", "ABCD", std::nullopt},  // beyond the start of the file
        {"41424344", "EOF-6,2", "xxABCD", 2},
        // overlapping occurrences: the first start that completes
        {"4141{1}42", "*", "AAAAB", 1},
        {"41*4141", "*", "AAA", 0},
        {"4142*4142*4142", "*", "ABxABxAB", 0},
        {"4142*4142*4142", "*", "ABxAB", std::nullopt},
        // the anchor is not the first part of the pattern
        {"??{2}4142", "*", "xyzAB", 0},
        {"??{2}4142", "*", "xyAB", std::nullopt},
    };
    for (const MatchCase& c : cases) EXPECT_EQ(First(c), c.start) << c.pattern << " @" << c.offset << " on " << c.content;
}

TEST(BodySignatureTest, BadPatternsAndOffsetsAreRefused) {
    const char* patterns[] = {
        "",          "4",          "4g",         "*4142",      "4142*",      "{2-}4142",   "4142{2-}",
        "4142{}43",  "4142{3-1}43", "4142{x}43", "{0}",  "41(42|)4344", "41(42",      "4142!(43|4344)45",
        "41??42",    "(4142|4344)", "4142(B)4344", "4142[1-2]43", "41 42",
    };
    for (const char* text : patterns) {
        BodyPattern p;
        std::string why;
        EXPECT_FALSE(ParseBodyPattern(text, p, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    const char* offsets[] = {"", "-1", "EOF+1", "EP+0", "1,", "x", "EOF-", "99999999999", "S0+1"};
    for (const char* text : offsets) {
        BodyOffset o;
        std::string why;
        EXPECT_FALSE(ParseBodyOffset(text, o, why)) << text;
    }
    TargetType t;
    std::string why;
    EXPECT_FALSE(ParseTargetType("2", t, why));
    EXPECT_NE(why.find("'2'"), std::string::npos);
}

TEST(BodySignatureTest, PeTargetNeedsAPeHeader) {
    std::string pe(0x80, '\0');
    pe[0] = 'M';
    pe[1] = 'Z';
    pe[0x3C] = 0x40;
    pe.replace(0x40, 4, std::string("PE\0\0", 4));
    pe += "xxABCD";
    const MatchCase c{"41424344", "*", pe, pe.size() - 4};
    EXPECT_EQ(First(c, TargetType::Pe), pe.size() - 4);
    std::string notPe = pe;
    notPe[0x41] = 'X';
    EXPECT_EQ(First({"41424344", "*", notPe, {}}, TargetType::Pe), std::nullopt);
    std::string pointsOutside = pe;
    pointsOutside[0x3C] = 0x7F;
    pointsOutside[0x3D] = 0x7F;
    EXPECT_EQ(First({"41424344", "*", pointsOutside, {}}, TargetType::Pe), std::nullopt);
}

TEST(BodySignatureTest, EndOffsetsNeedTheWholeFile) {
    EXPECT_EQ(First({"41424344", "EOF-4", "xxABCD", 2}, TargetType::Any, false), std::nullopt);
    EXPECT_EQ(First({"41424344", "*", "xxABCD", 2}, TargetType::Any, false), 2u);
}

TEST(BodySignatureTest, LongContentWithManyAnchors) {
    // Every other byte pair is an anchor; the match is at the very end.
    std::string content;
    for (int i = 0; i < 200000; ++i) content += "AB";
    content += "CD";
    EXPECT_EQ(First({"4142{-3}4344", "*", content, {}}), content.size() - 6);  // AB, "AB" skipped, CD
    EXPECT_EQ(First({"4142*4344", "*", content, 0}), 0u);
    EXPECT_EQ(First({"4142*4345", "*", content, std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace Halvo::Common
