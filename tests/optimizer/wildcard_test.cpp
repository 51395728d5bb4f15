/*
 * Runs a table of pattern, name and expected result through MatchesWildcard. The rows fix that a
 * star may stand for no characters at all, that the pattern must cover the whole name, and that
 * ASCII case is ignored.
 */
#include "optimizer/wildcard.h"

#include <gtest/gtest.h>

namespace Halvo::Optimizer {
namespace {

struct Case {
    std::u16string_view pattern;
    std::u16string_view name;
    bool matches;
};

TEST(WildcardTest, MatchesAsWindowsFileNamesDo) {
    const Case cases[] = {
        {u"*.*", u"README", true},  // no dot needed
        {u"*.*", u"archive.tar.gz", true},
        {u"*.*", u".hidden", true},
        {u"*.pf", u"APP.EXE-1A2B3C4D.pf", true},
        {u"*.pf", u"Layout.ini", false},
        {u"*.pf", u"APP.PF", true},  // case does not matter
        {u"*.PF", u"app.pf", true},
        {u"*.log", u"setup.log.old", false},
        {u"*.log", u"log", false},
        {u"*.log", u".log", true},
        {u"*.dmp", u"a.dmp.dmp", true},  // the star must take the first ".dmp"
        {u"thumbcache_*.db", u"thumbcache_1280.db", true},
        {u"thumbcache_*.db", u"THUMBCACHE_.DB", true},
        {u"thumbcache_*.db", u"iconcache_32.db", false},
        {u"thumbcache_*.db", u"thumbcache_32.db-wal", false},
        {u"a*b*c", u"aXXbYYc", true},
        {u"a*b*c", u"aXXbYY", false},
        {u"?.log", u"a.log", false},  // only the star is a wildcard
        {u"?.log", u"?.log", true},
        {u"*", u"", true},
        {u"x", u"", false},
        {u"é*", u"É", false},  // letters outside ASCII compare exactly
        {u"é*", u"éa", true},
    };
    // EXPECT lets the loop go on after a failing row, so one run shows every row that is wrong.
    // The message narrows each UTF-16 unit to a char, so it reads properly only for ASCII text.
    for (const Case& c : cases)
        EXPECT_EQ(MatchesWildcard(c.pattern, c.name), c.matches)
            << std::string(c.pattern.begin(), c.pattern.end()) << " vs "
            << std::string(c.name.begin(), c.name.end());
}

}  // namespace
}  // namespace Halvo::Optimizer
