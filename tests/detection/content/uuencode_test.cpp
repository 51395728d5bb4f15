/*
 * Checks that kUuencodeFormat finds encoded blocks in running text, decodes them under the name on
 * their begin line, and leaves prose alone. The inputs mix blocks from Uuencoded and Base64 with
 * handwritten lines. The bid and the decoding are tested on the same texts, since both must agree
 * on what counts as a block.
 */
#include "detection/content/uuencode.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::Uuencoded;

TEST(UuencodeFormat, DecodesEveryBlockAndItsVariants) {
    const std::string eicar = Testing::EicarTestFile();
    static constexpr char kOdd[] = "\0\x01\xff\x7f ` trailing  ";
    // The explicit size keeps the NUL at the start, where a plain conversion would give an empty
    // string. Blanks, a backquote and zero bytes are included because uuencoding uses the first
    // two as digits for zero.
    const std::string binary = std::string(kOdd, sizeof kOdd - 1) + std::string(100, '\0');
    // Encoders that drop trailing blanks leave lines short: what is missing
    // stands for zero bits ("M" announces 45 bytes).
    const std::string trimmed = "begin 644 zeros.bin\nM\n \nend\n";
    // Four blocks in one text, one of them base64, with and without other text between them: the
    // reader has to go on after each end.
    const std::string content = Uuencoded("eicar.com", eicar) + "some text between\r\n" + Uuencoded("bin.dat", binary) +
                                "begin-base64 600 b64.com\n" + Testing::Base64(eicar, 60) + "\n====\n" + trimmed;
    ASSERT_GT(kUuencodeFormat.bid(content), 0);
    DecodeRecorder recorder;
    recorder.Run(kUuencodeFormat, content);
    EXPECT_EQ(recorder.Names(), "eicar.com, bin.dat, b64.com, zeros.bin");
    EXPECT_EQ(recorder.Member("eicar.com"), eicar);
    EXPECT_EQ(recorder.Member("bin.dat"), binary);
    EXPECT_EQ(recorder.Member("b64.com"), eicar);
    EXPECT_EQ(recorder.Member("zeros.bin"), std::string(45, '\0'));
    EXPECT_EQ(recorder.Partials(), "");
}

TEST(UuencodeFormat, BlockWithoutEndIsPartial) {
    std::string cut = Uuencoded("cut.com", Testing::EicarTestFile());
    // Cuts off the empty line that closes the data and the end line, but no data, so the content
    // is complete and still reported.
    cut.resize(cut.find("`\nend"));
    DecodeRecorder recorder;
    recorder.Run(kUuencodeFormat, cut);
    EXPECT_EQ(recorder.Member("cut.com"), Testing::EicarTestFile());
    EXPECT_EQ(recorder.Partials(), "cut.com: cut short");
}

TEST(UuencodeFormat, BidsOnBeginLinesOnly) {
    // A begin line at the very start is a stronger sign than one further down. The texts that must
    // bid 0 lack a mode, have a letter or five digits in it, or do not have "begin" at the start
    // of a line.
    EXPECT_GT(kUuencodeFormat.bid("begin 644 a.txt\n"), kUuencodeFormat.bid("text\nbegin 644 a.txt\n"));
    EXPECT_GT(kUuencodeFormat.bid("text\nbegin 644 a.txt\n"), 0);
    for (const char* other : {"", "begin here\n", "begin 9x9 a\n", "begin 12345 a\n", "to begin 644 a\n"}) {
        EXPECT_EQ(kUuencodeFormat.bid(other), 0) << other;
    }
}

// Documents and source code that quote a "begin" line go on with prose:
// that is no block, neither for the bid nor when the text is decoded (as a
// mail body is), so nothing is reported cut short.
TEST(UuencodeFormat, QuotedBeginLinesAreNoBlocks) {
    const std::string eicar = Testing::EicarTestFile();
    // The flag block stands for both outcomes: a bid above 0 and exactly one member. A rejected
    // begin line must not end the search, as the quoted line before a real block shows, and a
    // block without data still counts as a member.
    const struct {
        const char* what;
        std::string text;
        bool block;
    } cases[] = {
        {"prose after the line", "A file starts with a line such as\nbegin 644 report.txt\nfollowed by the data.\n",
         false},
        {"base64 form in source", "auto k = \"begin-base64 644 x\";\nbegin-base64 644 x\nnot base64 at all!!\n", false},
        {"blank line after it", "begin 644 a.txt\n\nend of the example\n", false},
        {"a real block after a quoted one", "begin 644 quoted\nsee below\n" + Uuencoded("eicar.com", eicar), true},
        {"an empty block", "begin 644 empty\n`\nend\n", true},
        {"base64 block", "begin-base64 644 b.com\n" + Testing::Base64(eicar, 60) + "\n====\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kUuencodeFormat.bid(c.text) > 0, c.block) << c.what;
        DecodeRecorder recorder;
        recorder.Run(kUuencodeFormat, c.text);
        EXPECT_EQ(recorder.Partials(), "") << c.what;
        EXPECT_EQ(recorder.members.size(), c.block ? 1u : 0u) << c.what << ": " << recorder.Names();
    }
}

}  // namespace
}  // namespace Halvo::Detection::Content
