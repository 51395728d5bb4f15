/*
 * Builds compound files with BuildOle2, runs them through the OLE2 format and checks the members
 * and partial reports. One sample document, with small and large streams and nested storages, is
 * first read intact and then damaged in one place per case. Further tests cover objects inside a
 * presentation stream, encrypted documents and the signature.
 */
#include "detection/content/ole2.h"

#include <zlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "detection/content/ole2_builder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::BuildOle2;
using Testing::DecodeRecorder;
using Testing::Ole2Node;

std::string Eicar() { return Testing::EicarTestFile(); }
// Over 4096 bytes, so it is kept in regular sectors, whose chain the tests can break through
// SetFat.
std::string Big() { return std::string(9000, 'b') + Eicar(); }

// A parent number is a position in this list plus one: "_1" lies in the third node, ObjectPool,
// and the native stream in the fourth, "_1". The last name is in a packed form and comes out as
// "!AB".
std::vector<Ole2Node> Document() {
    return {
        {u"WordDocument", false, Eicar() + std::string(100, 'w'), 0},
        {u"Data", false, Big(), 0},
        {u"ObjectPool", true, "", 0},
        {u"_1", true, "", 3},
        {u"\x01Ole10Native", false, Testing::U32Le(200) + Testing::PackageNative("eicar.com", Eicar()), 4},
        {u"\x4840\x3ACA", false, "msi", 0},
    };
}

TEST(Ole2Format, EveryStreamIsAMemberNamedByItsPath) {
    const auto file = BuildOle2(Document());
    ASSERT_GT(kOle2Format.bid(file.bytes), 0);
    DecodeRecorder recorder;
    recorder.Run(kOle2Format, file.bytes);
    // Storages give path parts but no members of their own. The native stream appears twice, once
    // as it is and once as the file packed in it, and the control character in its name is written
    // out as an escape.
    EXPECT_EQ(recorder.Names(),
              "WordDocument, Data, ObjectPool/_1/\\x01Ole10Native, ObjectPool/_1/\\x01Ole10Native/eicar.com, !AB");
    EXPECT_EQ(recorder.Member("WordDocument"), Eicar() + std::string(100, 'w'));
    EXPECT_EQ(recorder.Member("Data"), Big());
    EXPECT_EQ(recorder.Member("ObjectPool/_1/\\x01Ole10Native/eicar.com"), Eicar());
    EXPECT_EQ(recorder.Member("!AB"), "msi");
    EXPECT_EQ(recorder.Partials(), "");
}

TEST(Ole2Format, BrokenChainsEndAndArePartial) {
    // Data is node 1, hence directory entry 2, and the only stream with regular sectors, so its
    // chain starts at sector 0. Cutting the file after five sectors and 100 bytes therefore ends
    // it inside Data.
    struct Case {
        const char* what;
        std::function<void(Testing::Ole2File&)> breakIt;
        const char* partial;
    } cases[] = {
        {"stream chain loops back", [](auto& f) { f.SetFat(f.starts[1] + 3, f.starts[1]); }, "Data: malformed: sector chain loops"},
        {"stream chain ends early", [](auto& f) { f.SetFat(f.starts[1] + 3, 0xFFFFFFFE); },
         "Data: malformed: sector chain shorter than the stream"},
        {"stream chain leaves the file", [](auto& f) { f.SetFat(f.starts[1] + 3, 0x00FFFFFF); },
         "Data: malformed: sector outside the file"},
        {"stream larger than it says", [](auto& f) { f.SetSize(2, 0x7FFFFFFF); }, "Data: malformed: sector chain"},
        {"directory chain loops", [](auto& f) { f.SetFat(f.directoryStart, f.directoryStart); }, ": malformed: sector chain loops"},
        {"file cut in the middle of a stream", [](auto& f) { f.bytes.resize(512 + 512 * 5 + 100); }, "malformed"},
        {"header only", [](auto& f) { f.bytes.resize(512); }, ": malformed: no directory"},
        {"bad sector size", [](auto& f) { f.bytes[30] = 20; }, ": malformed: header"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, because breakIt changes the file in place.
        auto file = BuildOle2(Document());
        c.breakIt(file);
        DecodeRecorder recorder;
        recorder.Run(kOle2Format, file.bytes);
        EXPECT_NE(recorder.Partials().find(c.partial), std::string::npos) << c.what << ": " << recorder.Partials();
        // No member may exceed the file it came from, so neither a looping chain nor a claimed
        // size of 0x7FFFFFFF can inflate the output.
        for (const auto& member : recorder.members) EXPECT_LE(member.second.size(), file.bytes.size()) << c.what;
    }
}

// An eight-byte header and the body. The low four bits of the first field are the version, where
// 0xF marks a container whose body is more records; the bits above hold the instance.
std::string Record(std::uint16_t versionAndInstance, std::uint16_t type, const std::string& body) {
    return Testing::U16Le(versionAndInstance) + Testing::U16Le(type) + Testing::U32Le(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(Ole2Format, PresentationObjectsComeOutInflated) {
    std::string deflated(compressBound(static_cast<uLong>(Eicar().size())), '\0');
    uLongf size = static_cast<uLongf>(deflated.size());
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(Eicar().data()),
                       static_cast<uLong>(Eicar().size())),
              Z_OK);
    // compress has set `size` to the bytes it really used; the rest of the worst-case buffer has
    // to go.
    deflated.resize(size);
    // A document container holding an atom, a compressed object and a stored one.
    const std::string children = Record(0x0000, 0x03E8, "atom") +
                                 Record(0x0010, 0x1011, Testing::U32Le(static_cast<std::uint32_t>(Eicar().size())) + deflated) +
                                 Record(0x0000, 0x1011, "stored" + Eicar());
    // The outer record and the atom inside it share a type, so only the version tells that this
    // one is to be entered. The last record says it is compressed but has two bytes, fewer than
    // the four of the uncompressed size, and is reported as object3: the numbering runs on past
    // the container's end.
    const std::string document = Record(0x000F, 0x03E8, children) + Record(0x0010, 0x1011, "\x01\x02");
    const auto file = BuildOle2({{u"PowerPoint Document", false, document, 0}});
    DecodeRecorder recorder;
    recorder.Run(kOle2Format, file.bytes);
    EXPECT_EQ(recorder.Member("PowerPoint Document/object1"), Eicar());
    EXPECT_EQ(recorder.Member("PowerPoint Document/object2"), "stored" + Eicar());
    EXPECT_EQ(recorder.Partials(), "PowerPoint Document/object3: malformed: object record");
}

TEST(Ole2Format, EncryptedDocumentsSaySo) {
    std::string word = Eicar();
    word[11] = 0x01;  // the "encrypted" flag of a Word file's header
    // The first stream holds just "x", so its name alone must be enough for the report.
    const auto file = BuildOle2({{u"EncryptedPackage", false, "x", 0}, {u"WordDocument", false, word, 0}});
    DecodeRecorder recorder;
    recorder.Run(kOle2Format, file.bytes);
    EXPECT_EQ(recorder.Partials(), "EncryptedPackage: encrypted; WordDocument: encrypted");
}

TEST(Ole2Format, BidsOnTheSignatureOnly) {
    // Seven of the signature's eight bytes, so a file that ends just short of it gets no bid.
    EXPECT_EQ(kOle2Format.bid(std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7)), 0);
    EXPECT_EQ(kOle2Format.bid("PK\x03\x04"), 0);
}

}  // namespace
}  // namespace Halvo::Detection::Content
