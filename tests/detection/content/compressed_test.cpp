// bzip2 and xz: decoded where the build has the library; where it does not,
// said to be not examined, never passed as clean.
#include "detection/content/bzip2.h"
#include "detection/content/xz.h"

#if HALVO_HAVE_BZIP2
#include <bzlib.h>
#endif
#if HALVO_HAVE_LZMA
#include <lzma.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;

// A build with neither library compiles no test that calls this, and the attribute keeps the
// compiler from warning about it.
[[maybe_unused]] std::string Eicar() { return Testing::EicarTestFile(); }

#if HALVO_HAVE_BZIP2
// Compresses in one call. The buffer follows bzlib's rule for output that is sure to fit, input
// plus 1% plus 600 bytes; the library replaces `size`, the room on entry, with the length written.
// Its source parameter isn't const although it is just read, hence the cast.
std::string Bzip2(const std::string& bytes) {
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                       static_cast<unsigned>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

TEST(Bzip2Format, DecodesConcatenatedStreams) {
    // Two complete streams back to back are one valid bzip2 file. A decoder that stopped at the
    // first end mark would miss the test file in the second, and one that split them would report
    // two members.
    const std::string file = Bzip2("first part ") + Bzip2(Eicar());
    ASSERT_GT(kBzip2Format.bid(file), 0);
    DecodeRecorder recorder;
    recorder.Run(kBzip2Format, file);
    ASSERT_EQ(recorder.members.size(), 1u);
    EXPECT_EQ(recorder.members[0].second, "first part " + Eicar());
    EXPECT_EQ(recorder.Partials(), "");
}

TEST(Bzip2Format, BrokenAndHugeStreamsArePartial) {
    const std::string good = Bzip2(std::string(100000, 'a') + Eicar());
    std::string corrupt = good;
    // One flipped bit in the middle leaves the length and the leading magic unchanged, so the
    // content is still recognised and the damage shows during decoding.
    corrupt[corrupt.size() / 2] ^= 0x10;
    struct Case {
        const char* what;
        std::string file;
        std::uint64_t maxMember;
        const char* partial;
    } cases[] = {
        {"cut", good.substr(0, good.size() - 20), 100u << 20, ": cut short"},
        {"corrupt", corrupt, 100u << 20, ": malformed: bzip2 data"},
        {"over the member limit", good, 5000, ": decoded size limit"},
        {"a bomb", Bzip2(std::string(20u << 20, '\0')), 100u << 20, ": compression ratio limit"},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder(c.maxMember);
        recorder.Run(kBzip2Format, c.file);
        EXPECT_EQ(recorder.Partials(), c.partial) << c.what;
        // Broken streams still hand over one member: what was decoded before the fault must reach
        // the caller along with the partial report.
        ASSERT_EQ(recorder.members.size(), 1u) << c.what;
        // The bound is the larger of the member limit and the ratio floor, so the row with a limit
        // of 5000 may be held to the floor instead.
        EXPECT_LE(recorder.members[0].second.size(), std::max<std::uint64_t>(c.maxMember, DecodeContext::kRatioFloorBytes));
    }
}
#else
TEST(Bzip2Format, BuildWithoutTheLibrarySaysSo) {
    // The start of a bzip2 file: this build cannot decode it.
    const std::string file(
        "BZh91AY&SY\x9a\x9c\x86\xb9\x00\x00\x00\x01\x00\x01\x00\x20\x00\x21\x00\x82\x0b\x17\x72\x45\x38\x50\x90"
        "\x9a\x9c\x86\xb9",
        37);
    DecodeRecorder recorder;
    // Recognition has to work without the library; otherwise the content would go unclaimed and
    // the missing support would not be reported.
    ASSERT_GT(kBzip2Format.bid(file), 0);
    recorder.Run(kBzip2Format, file);
    EXPECT_EQ(recorder.Partials(), ": bzip2: not supported in this build");
}
#endif

#if HALVO_HAVE_LZMA
// Encodes with preset 6 either as .xz or, when `alone` is set, as the older .lzma container. That
// one goes through the stream interface, while .xz is made by a single buffer call.
std::string Xz(const std::string& bytes, bool alone = false) {
    std::string out(bytes.size() + bytes.size() / 2 + 1024, '\0');
    std::size_t size = 0;
    if (alone) {
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 6);
        lzma_stream stream = LZMA_STREAM_INIT;
        EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
        stream.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
        stream.avail_in = bytes.size();
        stream.next_out = reinterpret_cast<uint8_t*>(out.data());
        stream.avail_out = out.size();
        // With the whole input supplied and room for the output, one finishing call must reach the
        // stream's end. Any other result would mean a truncated sample.
        EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
        size = stream.total_out;
        // Frees the encoder's memory, so total_out is read before it.
        lzma_end(&stream);
    } else {
        // `size` is a position that the library reads as well as advances: it must start at 0 and
        // ends as the encoded length.
        EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
                  LZMA_OK);
    }
    out.resize(size);
    return out;
}

TEST(XzFormat, DecodesXzAndLzmaFiles) {
    // One format object has to take both containers, so both go through the same checks.
    for (const bool alone : {false, true}) {
        const std::string file = Xz("head " + Eicar(), alone);
        ASSERT_GT(kXzFormat.bid(file), 0) << alone;
        DecodeRecorder recorder;
        recorder.Run(kXzFormat, file);
        ASSERT_EQ(recorder.members.size(), 1u);
        EXPECT_EQ(recorder.members[0].second, "head " + Eicar());
        EXPECT_EQ(recorder.Partials(), "") << alone;
    }
}

TEST(XzFormat, BrokenAndHugeStreamsArePartial) {
    const std::string good = Xz(std::string(100000, 'a') + Eicar());
    std::string corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x10;
    struct Case {
        const char* what;
        std::string file;
        std::uint64_t maxMember;
        const char* partial;
    } cases[] = {
        {"cut", good.substr(0, good.size() - 20), 100u << 20, ": cut short"},
        {"corrupt", corrupt, 100u << 20, ": malformed: xz data"},
        {"over the member limit", good, 5000, ": decoded size limit"},
        {"a bomb", Xz(std::string(20u << 20, '\0')), 100u << 20, ": compression ratio limit"},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder(c.maxMember);
        recorder.Run(kXzFormat, c.file);
        EXPECT_EQ(recorder.Partials(), c.partial) << c.what;
        ASSERT_EQ(recorder.members.size(), 1u) << c.what;
    }
}
#else
TEST(XzFormat, BuildWithoutTheLibrarySaysSo) {
    // The literal is split after \xFD because a hex escape would swallow the following 7 as
    // another digit. The length of 12, a full .xz stream header, keeps the embedded zeros.
    const std::string file("\xFD" "7zXZ\0\0\x04\xE6\xD6\xB4\x46", 12);
    DecodeRecorder recorder;
    ASSERT_GT(kXzFormat.bid(file), 0);
    recorder.Run(kXzFormat, file);
    EXPECT_EQ(recorder.Partials(), ": xz: not supported in this build");
}
#endif

// Runs in builds with and without the libraries. The samples are near misses: a bzip2 start with
// no block signature after the level, starts that are too short, and 13 bytes, the length of an
// .lzma header, with a common first byte but repeated filler in the size fields.
TEST(CompressedFormats, BidOnTheirMagicOnly) {
    EXPECT_EQ(kBzip2Format.bid("BZh9xxxxxxxx"), 0);
    EXPECT_EQ(kBzip2Format.bid("BZh"), 0);
    EXPECT_EQ(kXzFormat.bid("\xFD" "7zX"), 0);
    EXPECT_EQ(kXzFormat.bid(std::string(13, '\x5D')), 0);
}

}  // namespace
}  // namespace Halvo::Detection::Content
