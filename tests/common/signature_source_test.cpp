/*
 * Pins down how signature text is turned into records: one record per line, as a name and hex
 * digits, or with a target type and offset between them. Accepted input is checked through the
 * decoded bytes, refused input through the error text, which has to begin with the line's number.
 * The tests share no state and each starts with its own record list and error string.
 */
#include "common/signature_source.h"

#include <gtest/gtest.h>

namespace Halvo::Common {
namespace {

using namespace std::string_literals;

TEST(SignatureSource, TakesBothLineFormsCommentsAndBlanks) {
    const std::string text =
        "# a comment\n"
        "\n"
        "Trojan.A:4d5A90\n"
        "   \t\n"
        "  # indented comment\n"
        "Worm.B:0:*:00FF\r\n"
        "  Spaced.C : 6162 \n"
        "Last.D:41";  // no final line end
    std::vector<SignatureRecord> records;
    std::string error;
    ASSERT_TRUE(ParseSignatureSource(text, records, error)) << error;
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].name, "Trojan.A");
    EXPECT_EQ(records[0].pattern, "\x4d\x5a\x90");
    EXPECT_EQ(records[1].name, "Worm.B");
    // The s suffix keeps the length of the literal. Without it the leading zero byte would end the
    // string, and the comparison would be against an empty pattern.
    EXPECT_EQ(records[1].pattern, "\x00\xff"s);
    EXPECT_EQ(records[2].name, "Spaced.C");
    // Blanks around the name and the digits are dropped before decoding, so 6162 gives the bytes
    // 0x61 0x62, which are "ab".
    EXPECT_EQ(records[2].pattern, "ab");
    EXPECT_EQ(records[3].pattern, "A");
    EXPECT_EQ(records[3].attributes, (std::array<std::uint32_t, 3>{0, 0, 0}));
}

TEST(SignatureSource, EmptySourceHasNoRecords) {
    std::vector<SignatureRecord> records;
    std::string error;
    EXPECT_TRUE(ParseSignatureSource("", records, error));
    EXPECT_TRUE(ParseSignatureSource("# only a comment\n\n", records, error));
    EXPECT_TRUE(records.empty());
}

TEST(SignatureSource, LinesItCannotTakeAreErrorsWithTheirNumber) {
    // Two or four fields make a record: A:B:C has three and A:0:*:00:73 has five, so both fall
    // back to the general message. The long name has 65536 bytes, one more than the limit its
    // message states.
    struct Case {
        std::string line;
        const char* reason;
    } cases[] = {
        {"NoColon", "expected Name:HEXPATTERN"},
        {"A:B:C", "expected Name:HEXPATTERN"},
        {"A:0:*:00:73", "expected Name:HEXPATTERN"},
        {"W:4d??5a", "wildcards"},
        {"W:4d*5a", "wildcards"},
        {"W:4d{2-4}5a", "wildcards"},
        {"W:(4d|5a)", "wildcards"},
        {"W:0:*:4d??", "wildcards"},
        {"T:1:*:4d5a", "target type '1'"},
        {"O:0:0:4d5a", "offset '0'"},
        {"O:0:EP+0:4d5a", "offset 'EP+0'"},
        {"Odd:4d5", "odd number of hex digits"},
        {"Empty:", "empty pattern"},
        {"Empty:0:*:", "empty pattern"},
        {":4d5a", "empty signature name"},
        {"X:4g", "not a hex digit: 'g'"},
        {"Bad\xff:4d", "not valid UTF-8"},
        {"Ctl\x01:4d", "control character"},
        {std::string(65536, 'n') + ":4d", "longer than 65535"},
    };
    for (const Case& c : cases) {
        std::vector<SignatureRecord> records;
        std::string error;
        // The tested line comes third, behind a comment and a good record, so the expected number
        // also shows that comment lines are counted. A good line after it must not turn the result
        // into a success.
        EXPECT_FALSE(ParseSignatureSource("# header\nGood.One:4d5a\n" + c.line + "\nGood.Two:00\n", records, error))
            << c.line.substr(0, 40);
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test.
        EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << error.substr(0, 80);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error.substr(0, 80);
    }
}

TEST(SignatureSource, DuplicateNameNamesBothLines) {
    std::vector<SignatureRecord> records;
    std::string error;
    EXPECT_FALSE(ParseSignatureSource("A:00\nB:01\n\nA:02\n", records, error));
    EXPECT_EQ(error, "line 4: duplicate signature name 'A' (first on line 1)");
}

}  // namespace
}  // namespace Halvo::Common
