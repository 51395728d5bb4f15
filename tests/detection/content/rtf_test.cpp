/*
 * Wraps objects as hex inside RTF text and checks that kRtfFormat gives back their bytes under the
 * right names. LengthString and Ole1 build the binary object, Hex and Lines turn it into text, and
 * Rtf puts that into an \objdata group. The tests then disturb one layer at a time: the hex, the
 * closing braces, or a length inside the package.
 */
#include "detection/content/rtf.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::Hex;
using Testing::U32Le;

std::string Eicar() { return Testing::EicarTestFile(); }

// The length counts the closing NUL, so "Package" is announced as 8 and an empty string as 1
// followed by a single NUL.
std::string LengthString(const std::string& text) {
    return U32Le(static_cast<std::uint32_t>(text.size() + 1)) + text + '\0';
}

// An embedded OLE1 object of the class given.
std::string Ole1(const std::string& className, const std::string& native) {
    return U32Le(0x0501) + U32Le(2) + LengthString(className) + LengthString("") + LengthString("") +
           U32Le(static_cast<std::uint32_t>(native.size())) + native;
}

std::string Rtf(const std::string& objdata) {
    return "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\pard Hello\\par{\\object\\objemb{\\*\\objclass Package}"
           "{\\*\\objdata " + objdata + "}}}";
}

// Hex broken into lines as writers do.
std::string Lines(const std::string& hex) {
    // A line holds 64 digits, which is 32 bytes; the last may be shorter but still ends in a line
    // break.
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 64) out += hex.substr(i, 64) + "\r\n";
    return out;
}

TEST(RtfFormat, EmbeddedObjectsComeOutDecoded) {
    const std::string package = Hex(Ole1("Package", Testing::PackageNative("eicar.com", Eicar())));
    std::string obfuscated = Lines(package);
    // Writers of hostile files put groups and control words inside the hex.
    obfuscated.insert(10, "{\\*\\bkmkstart x}");
    // The group put in before is 16 characters long, so this lands after the 24th hex digit. Both
    // insertions hold letters that are hex digits too, such as the "a" of \par, so a reader that
    // merely drops other characters would shift the data.
    obfuscated.insert(40, "\\par ");
    // A package is named after the file in it, another class after the class, and data that is no
    // OLE1 object has just its number. The last case drops the five characters "{\rtf", so the
    // file opens with "{\rt1".
    struct Case {
        const char* what;
        std::string rtf;
        const char* member;
        std::string bytes;
    } cases[] = {
        {"package", Rtf(Lines(package)), "object1/eicar.com", Eicar()},
        {"package with groups and control words in the hex", Rtf(obfuscated), "object1/eicar.com", Eicar()},
        {"other class: its native data", Rtf(Hex(Ole1("Word.Document.8", "native" + Eicar()))),
         "object1/Word.Document.8", "native" + Eicar()},
        {"not an OLE1 object", Rtf(Hex(Eicar())), "object1", Eicar()},
        {"opened as \"{\\rt\" only", "{\\rt" + Rtf(Hex(Eicar())).substr(5), "object1", Eicar()},
    };
    for (const auto& c : cases) {
        ASSERT_GT(kRtfFormat.bid(c.rtf), 0) << c.what;
        DecodeRecorder recorder;
        recorder.Run(kRtfFormat, c.rtf);
        EXPECT_EQ(recorder.Member(c.member), c.bytes) << c.what << ": " << recorder.Names();
        EXPECT_EQ(recorder.Partials(), "") << c.what;
    }
}

TEST(RtfFormat, EveryObjectAndCutOnesArePartial) {
    // The second object follows the closed first document and its own groups are never closed. Its
    // data is complete, so the bytes come out whole while the object itself is reported.
    const std::string two = Rtf(Hex("first")) + "{\\object{\\*\\objdata " + Hex(Ole1("Package", Testing::PackageNative("x.exe", "x" + Eicar())));
    DecodeRecorder recorder;
    recorder.Run(kRtfFormat, two);
    EXPECT_EQ(recorder.Names(), "object1, object2/x.exe");
    EXPECT_EQ(recorder.Member("object2/x.exe"), "x" + Eicar());
    EXPECT_EQ(recorder.Partials(), "object2: cut short");
}

TEST(RtfFormat, PackageThatClaimsMoreThanItHoldsIsPartial) {
    std::string native = Testing::PackageNative("big.exe", Eicar());
    // Overwrites the four bytes before the file's data, its length, with 1 GiB. Ole1 still states
    // the true size of the whole, so just the inner length lies and the bytes present are handed
    // out.
    native.replace(native.size() - Eicar().size() - 4, 4, U32Le(1u << 30));
    DecodeRecorder recorder;
    recorder.Run(kRtfFormat, Rtf(Hex(Ole1("Package", native))));
    EXPECT_EQ(recorder.Member("object1/big.exe"), Eicar());
    EXPECT_EQ(recorder.Partials(), "object1/big.exe: cut short");
}

// A leading blank rules the file out, and so does an opening shorter than the "{\rt" accepted
// above.
TEST(RtfFormat, BidsOnTheOpeningOnly) {
    EXPECT_EQ(kRtfFormat.bid(" {\\rtf1"), 0);
    EXPECT_EQ(kRtfFormat.bid("{\\r"), 0);
}

}  // namespace
}  // namespace Halvo::Detection::Content
