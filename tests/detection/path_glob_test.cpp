#include <string>

#include <gtest/gtest.h>

#include "detection/path_glob.h"

namespace Halvo::Detection {
namespace {

TEST(PathGlob, MatchesAsTheRulesSay) {
    struct Case {
        const char* pattern;
        const char* path;
        bool folder;
        bool matches;
    } cases[] = {
        // A name pattern matches the last part at any depth.
        {"*.so", "libx.so", false, true},
        {"*.so", "usr/lib/libx.so", false, true},
        {"*.so", "usr/lib/libx.so.1", false, false},
        {"*.SO", "lib/LIBX.so", false, true},          // ASCII case either way
        {"cache", "a/b/cache", true, true},
        {"cache", "a/cache/b", false, false},          // the name only, not a folder above
        // * and ? stay within one part.
        {"a*", "abc", false, true},
        {"a*", "a", false, true},
        {"a/*.py", "a/b/c.py", false, false},
        {"a/*.py", "a/c.py", false, true},
        {"?.txt", "x.txt", false, true},
        {"?.txt", "xy.txt", false, false},
        {"?.txt", "\xC3\xA9.txt", false, true},       // one character of two bytes
        {"a?b", "a/b", false, false},
        {"*a*b*", "xxaYYbzz", false, true},
        {"*a*b", "xxaYYbzz", false, false},
        // ** is any number of parts, none included.
        {"**/x.exe", "x.exe", false, true},
        {"**/x.exe", "a/b/c/x.exe", false, true},
        {"a/**/z", "a/z", false, true},
        {"a/**/z", "a/b/c/z", false, true},
        {"a/**/z", "b/a/z", false, false},
        {"a/**", "a/b/c", false, true},
        {"a/***", "a/b/c", false, true},
        {"**", "anything/at/all", false, true},
        // A '/' anchors at the scanned folder; a leading one changes nothing more.
        {"bin/tool", "bin/tool", false, true},
        {"bin/tool", "x/bin/tool", false, false},
        {"/top.exe", "top.exe", false, true},
        {"/top.exe", "a/top.exe", false, false},
        {"bin\\tool", "bin/tool", false, true},         // '\' read as '/'
        // A trailing '/' names folders only.
        {"build/", "build", true, true},
        {"build/", "build", false, false},
        {"build/", "src/build", true, true},
        {"src/build/", "src/build", true, true},
        {"build//", "build", true, true},
        {"", "x", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathGlob(c.pattern).Matches(c.path, c.folder), c.matches)
            << c.pattern << " on " << c.path << (c.folder ? " (folder)" : "");
}

TEST(PathGlob, ManyDoubleStarsOnADeepPathAnswerAtOnce) {
    // Every way of spreading 60 parts over eight "**" is a match attempt
    // for a backtracking matcher: this pattern on this path took minutes.
    std::string deep;
    for (int i = 0; i < 60; ++i) deep += (i == 0 ? "" : "/") + std::string("a");
    std::string pattern;
    for (int i = 0; i < 8; ++i) pattern += "**/a/";
    const PathGlob folders(pattern);
    EXPECT_TRUE(folders.Matches(deep, true));
    EXPECT_FALSE(folders.Matches(deep, false));
    EXPECT_FALSE(PathGlob(pattern + "b").Matches(deep, false));
    EXPECT_TRUE(PathGlob(pattern + "b").Matches(deep + "/b", false));
    EXPECT_FALSE(PathGlob(std::string(pattern, 0, pattern.size() - 1) + "/**/a/**/*b").Matches(deep, false));
}

TEST(PathGlob, FilterTakesIncludedFilesAndFoldersAndDropsExcludedOnes) {
    PathFilter filter;
    EXPECT_TRUE(filter.Empty());
    filter.include.emplace_back("*.py");
    filter.include.emplace_back("keep/");
    filter.exclude.emplace_back("test_*");
    EXPECT_TRUE(filter.Included("a/b.py", false));
    EXPECT_TRUE(filter.Included("x/keep", true));
    EXPECT_FALSE(filter.Included("x/keep", false));
    EXPECT_FALSE(filter.Included("a/b.sh", false));
    EXPECT_TRUE(filter.Excluded("a/test_b.py", false));
    EXPECT_TRUE(filter.Excluded("test_dir", true));
    EXPECT_FALSE(filter.Excluded("a/b.py", false));
}

}  // namespace
}  // namespace Halvo::Detection
