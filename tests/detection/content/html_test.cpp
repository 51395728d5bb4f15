/*
 * Feeds hand-written web pages to the HTML format and checks that data URIs come out decoded, as
 * members named after their media type. The second test looks at the bid alone: above zero for
 * text that looks like a page, zero for other text.
 */
#include "detection/content/html.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;

TEST(HtmlFormat, DataUrisComeOutDecoded) {
    const std::string eicar = Testing::EicarTestFile();
    std::string escaped;
    for (const char c : eicar) {
        char buffer[4];
        // A percent sign, two hex digits and the terminator fill the four bytes exactly; without
        // the cast, a negative char would print as a longer number.
        std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned char>(c));
        escaped += buffer;
    }
    // The scheme appears in both cases, and "metadata:xyz,abc" must not add a fourth member.
    const std::string page = "<!DOCTYPE html>\n<html><body><img src=\"data:image/png;base64," +
                             Testing::Base64(eicar, 0) + "\">\n<a href='DATA:application/octet-stream;base64,\n" +
                             Testing::Base64(eicar, 30) + "'>x</a><iframe src=\"data:text/html," + escaped +
                             "\"></iframe> not a uri: metadata:xyz,abc</body></html>";
    ASSERT_GT(kHtmlFormat.bid(page), 0);
    DecodeRecorder recorder;
    recorder.Run(kHtmlFormat, page);
    EXPECT_EQ(recorder.Names(), "data:image/png, data:application/octet-stream, data:text/html");
    for (const auto& member : recorder.members) EXPECT_EQ(member.second, eicar) << member.first;
}

TEST(HtmlFormat, BidsOnPagesOnly) {
    EXPECT_GT(kHtmlFormat.bid("\xEF\xBB\xBF  <HTML><head>"), 0);
    EXPECT_GT(kHtmlFormat.bid("<script>var x;</script>"), 0);
    EXPECT_GT(kHtmlFormat.bid("<a href=\"data:text/plain,x\">"), 0);
    EXPECT_EQ(kHtmlFormat.bid("<abc>"), 0);
    EXPECT_EQ(kHtmlFormat.bid("plain text"), 0);
    EXPECT_EQ(kHtmlFormat.bid("<?xml version=\"1.0\"?><root/>"), 0);
}

}  // namespace
}  // namespace Halvo::Detection::Content
