/*
 * Checks how signature text in its different source forms becomes a SignaturePack, and how a pack
 * survives being written to bytes and read back. ParseSignatureText appends to the pack and error
 * list it is given, so later assertions index entries left by earlier calls. Sample builds a small
 * mixed pack, which SerializePack turns into bytes for ParsePack to read, first intact and then
 * damaged. The damage tests rely on the serialised form ending in a 32-byte SHA-256 of everything
 * before it.
 */
#include "common/signature_pack.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Halvo::Common {
namespace {

// The extension is matched without regard to case, and a name with another extension or none falls
// back to Lines.
TEST(SignaturePackTest, FormsByExtension) {
    EXPECT_EQ(SourceFormOf("a.hdb"), SourceForm::Hdb);
    EXPECT_EQ(SourceFormOf("A.HSB"), SourceForm::Hsb);
    EXPECT_EQ(SourceFormOf("x/y.ndb"), SourceForm::Ndb);
    EXPECT_EQ(SourceFormOf("sigs.txt"), SourceForm::Lines);
    EXPECT_EQ(SourceFormOf("noext"), SourceForm::Lines);
}

TEST(SignaturePackTest, EachFormIsReadAndEveryBadLineReported) {
    SignaturePack pack;
    std::vector<std::string> errors;
    // The input mixes a comment line, upper-case hex, a "*" size that becomes kAnySize, a fourth
    // field after the name and a CRLF ending; two hashes must come out of it.
    EXPECT_TRUE(ParseSignatureText("# hashes\n44d88612fea8a8f36de82e1278abb02f:68:Eicar.Md5\n"
                                   "44D88612FEA8A8F36DE82E1278ABB02F:*:Any.Size:73\r\n",
                                   SourceForm::Hdb, pack, errors, 10));
    ASSERT_EQ(pack.hashes.size(), 2u);
    EXPECT_EQ(pack.hashes[0].size, 68u);
    EXPECT_EQ(HexOf(pack.hashes[0].digest), "44d88612fea8a8f36de82e1278abb02f");
    EXPECT_EQ(pack.hashes[1].size, kAnySize);
    // An Hsb line does not say which digest it holds: 40 hex digits give Sha1 and 64 give Sha256.
    // These two land at indices 2 and 3, after the Hdb entries.
    EXPECT_TRUE(ParseSignatureText(std::string(40, 'a') + ":5:Sha1.One\n" + std::string(64, 'b') + ":5:Sha256.One\n",
                                   SourceForm::Hsb, pack, errors, 10));
    EXPECT_EQ(pack.hashes[2].kind, Platform::DigestKind::Sha1);
    EXPECT_EQ(pack.hashes[3].kind, Platform::DigestKind::Sha256);
    EXPECT_TRUE(ParseSignatureText("Body.One:0:*:4142*4344\nBody.Pe:1:EOF-10:41424344:51\n", SourceForm::Ndb, pack,
                                   errors, 10));
    // A Lines entry may be just name and pattern, or carry target and offset as in Ndb. Line.Two
    // is the fourth body overall, so its offset 2 is read from bodies[3].
    EXPECT_TRUE(ParseSignatureText("Line.One:41424344\nLine.Two:0:2:4142??44\n", SourceForm::Lines, pack, errors, 10));
    ASSERT_EQ(pack.bodies.size(), 4u);
    EXPECT_EQ(pack.bodies[1].target, TargetType::Pe);
    EXPECT_EQ(pack.bodies[1].offset.from, BodyOffset::From::End);
    EXPECT_EQ(pack.bodies[3].offset.at, 2u);

    SignaturePack bad;
    EXPECT_FALSE(ParseSignatureText("Ok:0:*:41424344\nPdf:10:*:41424344\nGap:0:*:*4142\n\nShort:0:*\n"
                                    "Html:3:*:41424344\nLevels:0:*:4142:x\n",
                                    SourceForm::Ndb, bad, errors, 10));
    // Five is the exact total only because the earlier successful parses added nothing to the same
    // list.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].rfind("line 2: target type '10'", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("line 3: ", 0), 0u);
    EXPECT_EQ(errors[2].rfind("line 5: ", 0), 0u);
    EXPECT_EQ(errors[3].rfind("line 6: target type '3'", 0), 0u);
    EXPECT_EQ(errors[4].rfind("line 7: ", 0), 0u);
    EXPECT_EQ(bad.bodies.size(), 1u);
    errors.clear();
    EXPECT_FALSE(ParseSignatureText("abc:1:N\n" + std::string(32, 'g') + ":1:N\n" + std::string(32, 'a') +
                                        ":-1:N\n" + std::string(32, 'a') + ":1:\n" + std::string(40, 'a') + ":1:N\n",
                                    SourceForm::Hdb, bad, errors, 3));
    EXPECT_EQ(errors.size(), 3u);  // stops at the limit
}

// Covers a hash with a fixed size, a hash with any size, and a body whose pattern has
// alternatives, a wildcard and an offset counted from the end with a shift.
SignaturePack Sample() {
    SignaturePack pack;
    pack.versionNumber = 10203;
    std::vector<std::string> errors;
    EXPECT_TRUE(ParseSignatureText(std::string(32, 'a') + ":12:H.Md5\n", SourceForm::Hdb, pack, errors, 1));
    EXPECT_TRUE(ParseSignatureText(std::string(64, 'c') + ":*:H.Sha256\n", SourceForm::Hsb, pack, errors, 1));
    EXPECT_TRUE(ParseSignatureText("B.One:1:EOF-5,2:4142(43|4344)??45\n", SourceForm::Ndb, pack, errors, 1));
    return pack;
}

TEST(SignaturePackTest, RoundTrip) {
    const SignaturePack pack = Sample();
    SignaturePack back;
    std::string why;
    ASSERT_TRUE(ParsePack(SerializePack(pack), back, why)) << why;
    EXPECT_EQ(back.versionNumber, 10203u);
    ASSERT_EQ(back.hashes.size(), 2u);
    EXPECT_EQ(back.hashes[0].digest, pack.hashes[0].digest);
    EXPECT_EQ(back.hashes[1].size, kAnySize);
    EXPECT_EQ(back.hashes[1].name, "H.Sha256");
    ASSERT_EQ(back.bodies.size(), 1u);
    EXPECT_EQ(back.bodies[0].patternText, "4142(43|4344)??45");
    // The shift is the number after the comma in "EOF-5,2".
    EXPECT_EQ(back.bodies[0].offset.shift, 2u);
    EXPECT_EQ(back.bodies[0].target, TargetType::Pe);
}

TEST(SignaturePackTest, DamagedPacksAreRefused) {
    const std::string good = SerializePack(Sample());
    SignaturePack out;
    std::string why;
    // Any one byte changed, anywhere, is caught by the check digest.
    for (std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{30}, good.size() / 2, good.size() - 1}) {
        std::string bad = good;
        // XOR with 0x20 flips one bit, so the byte is sure to differ whatever it held.
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        EXPECT_FALSE(ParsePack(bad, out, why)) << at;
    }
    EXPECT_FALSE(ParsePack(good.substr(0, good.size() - 1), out, why));
    EXPECT_FALSE(ParsePack(good.substr(0, 20), out, why));
    EXPECT_FALSE(ParsePack("", out, why));
    EXPECT_NE(why.find("not a signature pack"), std::string::npos);
    // Another format version, correctly sealed, is refused by name.
    SignaturePack empty;
    std::string other = SerializePack(empty);
    // The old digest is cut off, byte 8 is set to 2 and a fresh digest is appended. Without the
    // new digest the pack would be refused as damaged, and the format check would not be what is
    // tested.
    other = other.substr(0, other.size() - 32);
    other[8] = 2;
    const auto digest = Platform::Sha256Of(other);
    other.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_FALSE(ParsePack(other, out, why));
    EXPECT_NE(why.find("format 2"), std::string::npos) << why;
}

}  // namespace
}  // namespace Halvo::Common
