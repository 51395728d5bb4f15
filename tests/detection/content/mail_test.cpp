/*
 * Builds mails as text, runs them through the mail format and checks the names and contents of the
 * members that come out, along with the partial reports. Helpers write the common headers,
 * attachments and transfer encodings. One table of well-formed mails drives a parameterised test
 * that expects the test file back byte for byte; a second table holds damaged or excessive mails
 * and the report each must cause. The other tests cover forwarded messages, header folding, the
 * member limit, stopping early and bidding.
 */
#include "detection/content/mail.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::Base64;
using Testing::DecodeRecorder;
using Testing::Uuencoded;

std::string Eicar() { return Testing::EicarTestFile(); }

// Quoted-printable of `bytes`: everything but letters and digits escaped,
// with soft breaks.
std::string QuotedPrintable(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    std::size_t column = 0;
    for (const char c : bytes) {
        // The equals sign falls in the other branch and is escaped too, as it must be, since it
        // introduces escapes. A dollar sign, 0x24, becomes "=24".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
            ++column;
        } else {
            out.push_back('=');
            // The casts keep the table index between 0 and 15 even where char is signed and the
            // byte is above 0x7F.
            out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
            out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
            column += 3;
        }
        // Checked after a whole character or escape, so a break cannot split an escape. The
        // longest line starts its last escape at column 69, ends it at 72 and adds the soft
        // break's equals sign, 73 in all, within the 76 that quoted-printable allows.
        if (column >= 70) {
            out += "=\r\n";
            column = 0;
        }
    }
    return out;
}

// Ends after a header line without the blank line that closes the headers, so callers can add a
// content type or an attachment's headers straight after it.
std::string Header() {
    return "Received: from mx.example.org\r\nFrom: a@example.org\r\nTo: b@example.org\r\nSubject: invoice\r\n"
           "MIME-Version: 1.0\r\n";
}

// Writes the part's headers, the blank line and the body. The name is given in both the type and
// the disposition, the second on a folded line. The line end after the body lets a boundary follow
// directly. Placed after Header() instead of after a boundary, it makes a single-part mail.
std::string Attachment(std::string_view name, std::string_view encoding, std::string_view body) {
    return "Content-Type: application/octet-stream; name=\"" + std::string(name) +
           "\"\r\nContent-Transfer-Encoding: " + std::string(encoding) +
           "\r\nContent-Disposition: attachment;\r\n filename=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(body) + "\r\n";
}

struct MailCase {
    // Also the source of the test's name, so two cases must still differ once their punctuation
    // has been replaced by underscores.
    const char* what;
    std::string mail;
    const char* member;  // the name under which EICAR comes out
};

class MailCases : public ::testing::TestWithParam<MailCase> {};

TEST_P(MailCases, EicarComesOutAsItsMember) {
    DecodeRecorder recorder;
    ASSERT_GT(kMailFormat.bid(GetParam().mail), 0);
    recorder.Run(kMailFormat, GetParam().mail);
    // An exact comparison: the line end before a boundary belongs to the boundary, so a member
    // that kept it would fail here.
    EXPECT_EQ(recorder.Member(GetParam().member), Eicar()) << "members: " << recorder.Names();
    EXPECT_EQ(recorder.Partials(), "");
}

// In the nested case the outer boundary "b" is a prefix of the inner "b2", so a line "--b2" also
// starts with "--b"; matching by prefix alone would end the inner multipart too early. In the case
// with the bad file name, the byte that is not UTF-8 and the control character each come out as
// one question mark.
INSTANTIATE_TEST_SUITE_P(
    Mail, MailCases,
    ::testing::Values(
        MailCase{"base64 attachment",
                 Header() + "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\npreamble\r\n--XX\r\n"
                            "Content-Type: text/plain\r\n\r\nHello\r\n--XX\r\n" +
                     Attachment("inv.com", "base64", Base64(Eicar(), 20)) + "--XX--\r\nepilogue\r\n",
                 "inv.com"},
        MailCase{"quoted-printable, unquoted boundary folded onto its own line, LF line ends",
                 "From: a@example.org\nContent-Type: multipart/mixed;\n\tboundary=b1\n\n--b1\n"
                 "Content-Type: text/plain; name=note.txt\nContent-Transfer-Encoding: Quoted-Printable\n\n" +
                     QuotedPrintable(Eicar()) + "\n--b1--\n",
                 "note.txt"},
        MailCase{"nested multipart, an inner boundary that the outer one begins",
                 Header() + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                            "Content-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n--b2\r\n"
                            "Content-Type: text/plain\r\n\r\nplain\r\n--b2\r\n" +
                     Attachment("deep.bin", "base64", Base64(Eicar())) + "--b2--\r\n\r\n--b\r\n" +
                     Attachment("other.txt", "7bit", "nothing") + "--b--\r\n",
                 "deep.bin"},
        MailCase{"a single-part mail in base64, RFC 2231 file name",
                 Header() + "Content-Type: application/x-msdownload\r\nContent-Disposition: attachment; "
                            "filename*=utf-8''setup.exe\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                     Base64(Eicar()),
                 "setup.exe"},
        MailCase{"a file name that is not UTF-8, with a control character",
                 Header() + Attachment("bad\xff\x01name.com", "base64", Base64(Eicar())), "bad??name.com"},
        MailCase{"x-uuencode transfer encoding", Header() + Attachment("uu.com", "x-uuencode", Uuencoded("uu.com", Eicar())),
                 "uu.com"},
        MailCase{"uuencoded block deep inside a text body",
                 Header() + "Content-Type: text/plain\r\n\r\n" + std::string(6000, 'x') + "\r\n" +
                     Uuencoded("late.com", Eicar()),
                 "late.com"},
        MailCase{"an mbox \"From \" line first, a message/rfc822 part handed over whole",
                 "From a@example.org Mon Jan  1 00:00:00 2024\nFrom: a@example.org\n"
                 "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain; name=x.txt\n\n" +
                     Eicar() + "\n--m--\n",
                 "x.txt"}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "base64
        // attachment" becomes "base64_attachment".
        std::string name;
        for (const char c : std::string(info.param.what)) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return name;
    });

TEST(MailFormat, ForwardedMessageIsOneMemberForTheCoreToOpen) {
    // The inner message ends without a line end, so comparing it whole also shows that the break
    // before the closing boundary is left out. There is one member and not a second for its body,
    // because the mail format does not open the inner message itself.
    const std::string inner = "From: c@example.org\r\nSubject: fwd\r\n\r\nbody";
    const std::string mail = Header() + "Content-Type: multipart/mixed; boundary=\"f\"\r\n\r\n--f\r\n"
                                        "Content-Type: message/rfc822\r\n\r\n" + inner + "\r\n--f--\r\n";
    DecodeRecorder recorder;
    recorder.Run(kMailFormat, mail);
    ASSERT_EQ(recorder.members.size(), 1u);
    EXPECT_EQ(recorder.members[0].second, inner);
}

struct HostileCase {
    const char* what;
    std::string mail;
    // Looked for anywhere in the joined reports, so a case may cause others besides.
    const char* partial;       // expected partial report
    // False means that nothing is checked about the members, not that the content must be absent.
    bool eicarStillDelivered;  // what could be decoded still comes out
};

TEST(MailFormat, HostileMailIsReportedPartial) {
    // Each round declares a multipart and opens its first part, whose headers are the next round's
    // multipart: round 0 declares "n0" and writes "--n0". None is closed, and the text with the
    // test file lies inside all 40, past the nesting limit.
    std::string deep = Header();
    for (int i = 0; i < 40; ++i) {
        deep += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
                std::to_string(i) + "\r\n";
    }
    deep += "Content-Type: text/plain\r\n\r\n" + Eicar() + "\r\n";
    const HostileCase cases[] = {
        {"no closing boundary",
         Header() + "Content-Type: multipart/mixed; boundary=\"c\"\r\n\r\n--c\r\n" + Attachment("a.com", "base64", Base64(Eicar())),
         ": cut short", true},
        {"boundary never appears", Header() + "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n" + Eicar(),
         ": malformed: multipart boundary not found", false},
        {"no boundary parameter", Header() + "Content-Type: multipart/mixed\r\n\r\n" + Eicar(),
         ": malformed: multipart without a usable boundary", true},
        {"boundary of 1000 characters",
         Header() + "Content-Type: multipart/mixed; boundary=\"" + std::string(1000, 'q') + "\"\r\n\r\n" + Eicar(),
         ": malformed: multipart without a usable boundary", true},
        {"40 nested multiparts", deep, ": multipart nesting limit", false},
        {"unknown transfer encoding", Header() + Attachment("b.com", "x-gzip64", Eicar()),
         "b.com: unsupported transfer encoding x-gzip64", true},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder;
        recorder.Run(kMailFormat, c.mail);
        EXPECT_NE(recorder.Partials().find(c.partial), std::string::npos) << c.what << ": " << recorder.Partials();
        if (c.eicarStillDelivered) {
            bool found = false;
            // Searched for and not compared, because a body passed on undecoded may have more
            // round it, such as the line end that Attachment adds.
            for (const auto& member : recorder.members) found |= member.second.find(Eicar()) != std::string::npos;
            EXPECT_TRUE(found) << c.what << ": " << recorder.Names();
        }
    }
}

// The second line holds only a blank and a tab, yet it continues the From header. Taken for the
// empty line that ends the headers, it would push the content type into the body and the name
// n.txt would be lost.
TEST(MailFormat, HeaderFoldedOntoBlanksOnly) {
    DecodeRecorder recorder;
    recorder.Run(kMailFormat, "From: a@example.org\r\n \t\r\nContent-Type: text/plain; name=n.txt\r\n\r\nbody");
    EXPECT_EQ(recorder.Member("n.txt"), "body");
}

TEST(MailFormat, AttachmentOverTheMemberLimitIsCutAndSaysSo) {
    DecodeRecorder recorder(1000);
    recorder.Run(kMailFormat, Header() + Attachment("big.bin", "base64", Base64(std::string(5000, 'A'))));
    // The 5000 decoded bytes are cut at exactly the limit: what fits is still delivered, and the
    // report tells that the rest is missing.
    EXPECT_EQ(recorder.Member("big.bin").size(), 1000u);
    EXPECT_EQ(recorder.Partials(), "big.bin: decoded size limit");
}

TEST(MailFormat, EndsWhenTheCoreSaysSo) {
    std::string mail = Header() + "Content-Type: multipart/mixed; boundary=\"s\"\r\n\r\n";
    for (int i = 0; i < 5; ++i) mail += "--s\r\n" + Attachment("p" + std::to_string(i), "base64", Base64("part"));
    mail += "--s--\r\n";
    DecodeRecorder recorder;
    // Five parts are on offer, but the recorder asks for an end after the second. The format must
    // then stop, so p2 to p4 may not appear.
    recorder.stopAfterMembers = 2;
    recorder.Run(kMailFormat, mail);
    EXPECT_EQ(recorder.Names(), "p0, p1");
}

TEST(MailFormat, BidsOnMailHeadersOnly) {
    EXPECT_GT(kMailFormat.bid(Header() + "\r\nbody"), 0);
    EXPECT_GT(kMailFormat.bid("Content-Type: text/plain\r\n\r\nx"), 0);
    // These include lines with the shape of headers but names that mail does not use, and a real
    // mail header that comes only after blank lines. The third literal ends at its zero byte, so
    // that sample is three bytes long.
    for (const std::string other : {"", "hello world\n", "MZ\x90\x00", "Key: value\nOther: x\n\nbody", "\n\nFrom: a"}) {
        EXPECT_EQ(kMailFormat.bid(other), 0) << other;
    }
}

}  // namespace
}  // namespace Halvo::Detection::Content
