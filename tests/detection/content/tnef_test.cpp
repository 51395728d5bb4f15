/*
 * Assembles TNEF files from attributes and checks that kTnefFormat yields each attachment's data
 * under its title. Attribute writes one record, Attachment strings three of them together, and
 * Tnef puts the file header in front. The failing cases shorten such a file or add to it, and
 * check both the report and whether the data still came out.
 */
#include "detection/content/tnef.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::U16Le;
using Testing::U32Le;

// The checksum is written as 0 whatever the value is, so files built here read without a report
// only as long as the decoder does not compare it.
std::string Attribute(std::uint8_t level, std::uint32_t id, const std::string& value) {
    return std::string(1, static_cast<char>(level)) + U32Le(id) + U32Le(static_cast<std::uint32_t>(value.size())) + value +
           U16Le(0);
}

// The title comes before the data, so a file cut inside the data can still be reported under the
// attachment's name.
std::string Attachment(const std::string& title, const std::string& data) {
    return Attribute(2, 0x00069002, std::string(14, '\0')) + Attribute(2, 0x00018010, title + '\0') +
           Attribute(2, 0x0006800F, data);
}

std::string Tnef(const std::string& attributes) {
    return std::string("\x78\x9F\x3E\x22", 4) + U16Le(0x1234) + Attribute(1, 0x00089006, "\x01\x00\x01\x00") + attributes;
}

TEST(TnefFormat, AttachmentsComeOutByTitle) {
    const std::string eicar = Testing::EicarTestFile();
    const std::string file = Tnef(Attachment("report.doc", "doc bytes") + Attachment("eicar.com", eicar));
    ASSERT_GT(kTnefFormat.bid(file), 0);
    DecodeRecorder recorder;
    recorder.Run(kTnefFormat, file);
    EXPECT_EQ(recorder.Names(), "report.doc, eicar.com");
    EXPECT_EQ(recorder.Member("eicar.com"), eicar);
    EXPECT_EQ(recorder.Partials(), "");
}

TEST(TnefFormat, CutAndBrokenFilesArePartial) {
    const std::string eicar = Testing::EicarTestFile();
    const std::string good = Tnef(Attachment("eicar.com", eicar));
    // The file ends with the data and a two-byte checksum. Taking off 10 bytes removes the
    // checksum and 8 bytes of data, so the content is lost; taking off 1 leaves the data whole,
    // and it is handed out although the attribute is cut.
    struct Case {
        const char* what;
        std::string file;
        const char* partials;
        bool eicarOut;
    } cases[] = {
        {"cut in the attachment's data", good.substr(0, good.size() - 10), "eicar.com: cut short", false},
        {"cut before a checksum", good.substr(0, good.size() - 1), "eicar.com: cut short", true},
        {"an attribute of no known level", good + Attribute(7, 1, "x"), ": malformed: attribute level", true},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder;
        recorder.Run(kTnefFormat, c.file);
        EXPECT_EQ(recorder.Partials(), c.partials) << c.what;
        EXPECT_EQ(recorder.HasMemberWith(eicar), c.eicarOut) << c.what;
    }
}

}  // namespace
}  // namespace Halvo::Detection::Content
