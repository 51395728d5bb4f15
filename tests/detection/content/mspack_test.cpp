// SZDD, KWAJ and CHM: decoded through libmspack where the build has it;
// where it does not, said to be not examined, never passed as clean.
#include "detection/content/chm.h"
#include "detection/content/szdd.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::U16Le;
using Testing::U32Le;

// SZDD of `bytes` with every byte a literal (a control byte 0xFF before
// each eight): valid LZSS that any decoder must read back.
std::string Szdd(const std::string& bytes, std::uint32_t claimed) {
    std::string out = std::string("SZDD\x88\xF0\x27\x33", 8) + "A_" + U32Le(claimed);
    for (std::size_t i = 0; i < bytes.size(); i += 8) out += "\xFF" + bytes.substr(i, 8);
    return out;
}

// KWAJ, stored (method 0), the data right after the header.
std::string Kwaj(const std::string& bytes) {
    return std::string("KWAJ\x88\xF0\x27\xD1", 8) + U16Le(0) + U16Le(14) + U16Le(0) + bytes;
}

#if HALVO_HAVE_MSPACK
TEST(MspackFormats, CompressedFilesComeOutWhole) {
    const std::string eicar = Testing::EicarTestFile();
    for (const auto& file : {Szdd(eicar, static_cast<std::uint32_t>(eicar.size())), Kwaj(eicar)}) {
        ASSERT_GT(kSzddFormat.bid(file), 0);
        DecodeRecorder recorder;
        recorder.Run(kSzddFormat, file);
        ASSERT_EQ(recorder.members.size(), 1u);
        EXPECT_EQ(recorder.members[0].second, eicar);
        EXPECT_EQ(recorder.Partials(), "");
    }
}

TEST(MspackFormats, BrokenFilesArePartial) {
    const std::string eicar = Testing::EicarTestFile();
    struct Case {
        const char* what;
        const Format& format;
        std::string file;
        std::uint64_t maxMember;
        const char* partial;
    } cases[] = {
        {"SZDD over the member limit", kSzddFormat, Szdd(std::string(5000, 'z'), 5000), 1000, ": decoded size limit"},
        {"KWAJ cut in its header", kSzddFormat, std::string("KWAJ\x88\xF0\x27\xD1S", 9), 100u << 20, ": "},
        {"CHM that is only a signature", kChmFormat, "ITSF" + std::string(0x60, '\x01'), 100u << 20, ": malformed"},
        {"CHM cut in its header", kChmFormat, "ITSF" + U32Le(3) + U32Le(0x60) + std::string(0x30, '\0'), 100u << 20,
         ": "},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder(c.maxMember);
        recorder.Run(c.format, c.file);
        EXPECT_NE(recorder.Partials().find(c.partial), std::string::npos) << c.what << ": " << recorder.Partials();
        for (const auto& member : recorder.members) EXPECT_LE(member.second.size(), c.maxMember) << c.what;
    }
}
#else
TEST(MspackFormats, BuildWithoutTheLibrarySaysSo) {
    DecodeRecorder szdd;
    szdd.Run(kSzddFormat, Szdd("x", 1));
    EXPECT_EQ(szdd.Partials(), ": szdd: not supported in this build");
    DecodeRecorder kwaj;
    kwaj.Run(kSzddFormat, Kwaj("x"));
    EXPECT_EQ(kwaj.Partials(), ": kwaj: not supported in this build");
    DecodeRecorder chm;
    chm.Run(kChmFormat, "ITSF" + std::string(0x60, '\0'));
    EXPECT_EQ(chm.Partials(), ": chm: not supported in this build");
}
#endif

}  // namespace
}  // namespace Halvo::Detection::Content
