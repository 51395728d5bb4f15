// The formats beyond zip, gzip and tar as a scan sees them: recognised by
// their content, nested in each other and in archives, each threat named by
// its member path, and what cannot be read reported partial.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "detection/content/ole2_builder.h"
#include "detection/file_scanner.h"
#include "support/archives.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

using Testing::Base64;
using Testing::MakeGzip;
using Testing::MakeZip;

// Serves both as the database's one signature and as the planted content, so a hit shows that the
// bytes came through decoding unchanged.
const std::string kEicar = Testing::EicarTestFile();

// A multipart mail with a short text part ahead of the attachment. The attachment is named and in
// base64, so its name can appear in the member path.
std::string Mail(const std::string& name, const std::string& attachment) {
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b\r\n"
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + Base64(attachment) + "\r\n--b--\r\n";
}

// Wraps a package in an OLE 1.0 embedded object and writes it as hex digits into the RTF object
// data. Strings there carry a length that includes their closing zero, so "Package" is stored with
// 8 and an empty string with 1.
std::string RtfPackage(const std::string& name, const std::string& data) {
    const auto lengthString = [](const std::string& text) {
        return Testing::U32Le(static_cast<std::uint32_t>(text.size() + 1)) + text + '\0';
    };
    const std::string native = Testing::PackageNative(name, data);
    const std::string ole1 = Testing::U32Le(0x0501) + Testing::U32Le(2) + lengthString("Package") + lengthString("") +
                             lengthString("") + Testing::U32Le(static_cast<std::uint32_t>(native.size())) + native;
    return "{\\rtf1{\\object\\objemb{\\*\\objdata " + Testing::Hex(ole1) + "}}}";
}

// Gives each test a database of its own, written under a test machine root and loaded from there
// as a file.
class FormatsScanTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();

    void SetUp() override {
        root_.WriteFile(root_.Own(u"C:\\db\\virus.db"), Testing::MakeDatabase({{"EICAR-Test-File", kEicar}}));
        // A fatal check: with no signatures loaded, a missed threat would say nothing about the
        // formats.
        ASSERT_TRUE(database_->Load(root_.Own(u"C:\\db\\virus.db")));
    }
    // Uses a fresh scanner per call and the bare name "t", which has no extension to hint at the
    // format, so recognition rests on the content.
    ScanResult Scan(const std::string& content) { return FileScanner(database_).ScanBytes(content, u"t"); }
};

TEST_F(FormatsScanTest, ThreatsInNestedFormatsAreNamedByTheirPath) {
    // The stream holds a four-byte number ahead of the package data that the RTF case also uses.
    // Its expected path ends at the stream and doesn't include "drop.exe".
    const std::string doc = Testing::BuildOle2({{u"ObjectPool", true, "", 0},
                                                {u"\x01Ole10Native", false,
                                                 Testing::U32Le(100) + Testing::PackageNative("drop.exe", kEicar), 1}})
                                .bytes;
    struct Case {
        const char* what;
        std::string content;
        std::string member;
    } cases[] = {
        {"zip attached to a mail", Mail("inv.zip", MakeZip({{"evil.exe", kEicar}})), "inv.zip!evil.exe"},
        {"RTF package in a zip in a mail", Mail("a.zip", MakeZip({{"letter.rtf", RtfPackage("x.exe", kEicar)}})),
         "a.zip!letter.rtf!object1/x.exe"},
        {"OLE2 document in a gzip", MakeGzip(doc, "report.doc"), "report.doc!ObjectPool/\\x01Ole10Native"},
        {"forwarded mail inside a mail",
         "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
         "Content-Type: message/rfc822\r\n\r\n" + Mail("in.com", kEicar) + "\r\n--o--\r\n",
         "#1!in.com"},
    };
    for (const auto& c : cases) {
        const ScanResult r = Scan(c.content);
        EXPECT_TRUE(r.infected) << c.what;
        EXPECT_EQ(r.member, c.member) << c.what;
        // An intact container must not leave a partial report, even when a threat was found in it.
        EXPECT_TRUE(r.partial.empty()) << c.what;
    }
}

TEST_F(FormatsScanTest, WhatCannotBeReadInsideIsPartialWithItsPath) {
    std::string cutUu = Testing::Uuencoded("cut.bin", std::string(300, 'u'));
    // Drops the six closing characters, then the newline and three characters of the last data
    // line, so the data itself ends early.
    cutUu.resize(cutUu.size() - 10);
    const ScanResult r = Scan(Mail("old.uu", cutUu));
    EXPECT_FALSE(r.infected);
    // One fault must give one report. The outer mail is intact and adds none of its own, and the
    // path leads through it to the file named in the uuencoded text.
    ASSERT_EQ(r.partial.size(), 1u);
    EXPECT_EQ(r.partial[0].member, "old.uu!cut.bin");
    EXPECT_EQ(r.partial[0].reason, "cut short");
}

}  // namespace
}  // namespace Halvo::Detection
