/*
 * Checks the conversions between UTF-8 and UTF-16, above all how each treats malformed input:
 * refusing, replacing or encoding it unit by unit.
 */
#include "platform/text.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

TEST(Text, RoundTripsAllPlanes) {
    const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
    const std::u16string wide = u"a\u00e9\u20ac\U0001F600";
    EXPECT_EQ(Utf8ToUtf16(utf8), wide);
    EXPECT_EQ(Utf16ToUtf8(wide), utf8);
}

TEST(Text, RejectsInvalidUtf8) {
    // In order: an overlong slash, an encoded surrogate, a cut-off sequence, a byte UTF-8 never
    // uses, and U+110000, just past the last code point.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xff", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(TryUtf8ToUtf16(bad).has_value()) << bad;
        EXPECT_THROW(Utf8ToUtf16(bad), std::range_error);
    }
}

TEST(Text, PerUnitEncodingSplitsSurrogatePairs) {
    // U+1F600 is the pair D83D DE00, and each half becomes three bytes.
    EXPECT_EQ(Utf16UnitsToUtf8(u"\U0001F600"), "\xed\xa0\xbd\xed\xb8\x80");
    EXPECT_EQ(Utf16UnitsToUtf8(u"C:\\caf\u00e9"), "C:\\caf\xc3\xa9");
}

TEST(Text, SanitizeReplacesEachInvalidByte) {
    EXPECT_EQ(SanitizeUtf8("ok\xc3\xa9"), "ok\xc3\xa9");
    EXPECT_EQ(SanitizeUtf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
    EXPECT_EQ(SanitizeUtf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Text, LoneSurrogateBecomesReplacementCharacter) {
    const char16_t lone[] = {u'x', 0xDC00, 0};
    EXPECT_EQ(Utf16ToUtf8(lone), "x\xef\xbf\xbd");
}

}  // namespace
}  // namespace Halvo::Platform
