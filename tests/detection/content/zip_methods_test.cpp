// Zip members compressed with bzip2, LZMA, xz and zstd (decoded where the
// build has the library, else reported with their method), other methods
// reported, and archives appended to a program.
#include "detection/content/zip_methods.h"

#if HALVO_HAVE_BZIP2
#include <bzlib.h>
#endif
#if HALVO_HAVE_LZMA
#include <lzma.h>
#endif
#if HALVO_HAVE_ZSTD
#include <zstd.h>
#endif

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "detection/content/formats.h"
#include "support/archives.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::MakeZip;
using Testing::ZipMember;

// The words at both ends show up a lost start or tail when the whole content is compared.
const std::string kContent = "header " + Testing::EicarTestFile() + std::string(3000, 'x') + " trailer";

// Each encoder gives the member's compressed bytes, or "" where this build
// has not the library.
std::string Bzip2([[maybe_unused]] const std::string& bytes) {
#if HALVO_HAVE_BZIP2
    // One percent and 600 bytes over the input is the room bzip2 asks for to be sure the result
    // fits in one call.
    std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
    // Holds the room available before the call and the bytes written after it.
    auto size = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                                       static_cast<unsigned>(bytes.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
#else
    return {};
#endif
}

std::string Xz([[maybe_unused]] const std::string& bytes) {
#if HALVO_HAVE_LZMA
    std::string out(bytes.size() + bytes.size() / 2 + 1024, '\0');
    // The encoder starts writing at this position and moves it to the end of what it wrote, so it
    // must start at 0.
    std::size_t size = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size(), reinterpret_cast<uint8_t*>(out.data()), &size, out.size()),
              LZMA_OK);
    out.resize(size);
    return out;
#else
    return {};
#endif
}

// Method 14's form: version, properties size, the properties, the raw
// stream (with an end marker, as the .lzma encoder writes it).
std::string ZipLzma([[maybe_unused]] const std::string& bytes) {
#if HALVO_HAVE_LZMA
    std::string alone(bytes.size() + bytes.size() / 2 + 1024, '\0');
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    // This encoder writes a 13-byte header: 5 bytes of properties, then 8 for the decoded size.
    EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
    stream.next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    stream.avail_in = bytes.size();
    stream.next_out = reinterpret_cast<uint8_t*>(alone.data());
    stream.avail_out = alone.size();
    EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
    alone.resize(stream.total_out);
    lzma_end(&stream);
    // Bytes 0 to 4, the properties, and everything from 13 on are kept; the 8-byte size between
    // them has no place in the zip form. The explicit 4 keeps the NUL, the high byte of the
    // properties size 5.
    return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
#else
    return {};
#endif
}

std::string Zstd([[maybe_unused]] const std::string& bytes) {
#if HALVO_HAVE_ZSTD
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    // The result is either the size or an error code in the same type, so it is checked with
    // ZSTD_isError.
    const std::size_t size = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
#else
    return {};
#endif
}

// Makes a member from bytes that are already compressed, with the decoded size stated next to
// them, so a test can pair a method number with data that is cut, corrupt or of no real format.
ZipMember Compressed(const std::string& name, std::uint16_t method, std::string compressed,
                     const std::string& decoded, std::uint16_t flags = 0) {
    ZipMember member{name, decoded, method};
    member.compressed = std::move(compressed);
    member.decodedSize = decoded.size();
    member.flags = flags;
    return member;
}

TEST(ZipMethods, EachMethodIsDecodedOrReportedByItsNumber) {
    // The flag 0x2 on method 14 says that the stream closes with an end marker. The last three
    // methods hold filler, as they are to be reported by number and not decoded.
    const struct {
        std::uint16_t method;
        std::string compressed;
        std::uint16_t flags;
    } cases[] = {
        {12, Bzip2(kContent), 0},
        {14, ZipLzma(kContent), 0x2},
        {93, Zstd(kContent), 0},
        {95, Xz(kContent), 0},
        {9, std::string(100, 'd'), 0},  // deflate64
        {6, std::string(100, 'i'), 0},  // implode
        {98, std::string(100, 'p'), 0},  // PPMd
    };
    for (const auto& c : cases) {
        const std::string name = "m" + std::to_string(c.method) + ".exe";
        // An encoder without its library returns nothing; the member then holds "?" so that it is
        // not empty.
        const std::string zip =
            MakeZip({Compressed(name, c.method, c.compressed.empty() ? "?" : c.compressed, kContent, c.flags),
                     {"after.txt", "after"}});
        DecodeRecorder recorder;
        recorder.Run(kZipFormat, zip);
        if (ZipMethodDecodable(c.method)) {
            // Stops if the decoder has a library that the encoders above were built without, as
            // "?" would then be decoded.
            ASSERT_FALSE(c.compressed.empty()) << c.method;
            EXPECT_EQ(recorder.Member(name), kContent) << c.method;
            EXPECT_EQ(recorder.Partials(), "") << c.method;
        } else {
            EXPECT_EQ(recorder.Member(name), "<none>") << c.method;
            EXPECT_EQ(recorder.Partials(), name + ": unsupported compression method " + std::to_string(c.method));
        }
        // The members after it are read either way.
        EXPECT_EQ(recorder.Member("after.txt"), "after") << c.method;
    }
}

TEST(ZipMethods, BrokenAndHugeMembersArePartial) {
    const std::string bz = Bzip2(kContent);
    const std::string zs = Zstd(kContent);
    std::string corruptZstd = zs;
    // The string is empty where the build has no zstd, and then there is no byte to change.
    if (!corruptZstd.empty()) corruptZstd[0] ^= 0x55;  // the frame magic (the data has no checksum)
    const std::string zeros(20u << 20, '\0');
    const struct {
        const char* what;
        std::uint16_t method;
        std::string compressed;
        std::string decoded;
        const char* partial;
    } cases[] = {
        {"bzip2 cut", 12, bz.substr(0, bz.size() / 2), kContent, "m: cut short"},
        {"zstd cut", 93, zs.substr(0, zs.size() / 2), kContent, "m: cut short"},
        {"zstd corrupt", 93, corruptZstd, kContent, "m: malformed: zstd data"},
        {"zstd bomb", 93, Zstd(zeros), zeros, "m: compression ratio limit"},
        {"xz bomb", 95, Xz(zeros), zeros, "m: compression ratio limit"},
        {"lzma header cut", 14, std::string("\x09\x14\x05", 3), kContent, "m: cut short"},
    };
    for (const auto& c : cases) {
        // Without the library the encoded strings are empty and the expected reasons do not apply.
        // The cut LZMA header is written by hand, three of its four bytes, but needs the decoder
        // all the same.
        if (!ZipMethodDecodable(c.method)) continue;
        DecodeRecorder recorder;
        recorder.Run(kZipFormat, MakeZip({Compressed("m", c.method, c.compressed, c.decoded)}));
        EXPECT_EQ(recorder.Partials(), c.partial) << c.what;
    }
}

// A self-extracting archive: a program with the archive after it, its
// offsets counted from the archive's start. A program whose end only looks
// like an archive's is no archive and nothing is reported about it.
TEST(ZipMethods, AnArchiveAppendedToAProgramIsRead) {
    // The stub is 5002 bytes long, so each offset stored in the archive is that much too small for
    // the joined file and the reader has to make up the difference.
    const std::string stub = "MZ" + std::string(5000, '\x90');
    const std::string zip = MakeZip({{"payload/run.exe", kContent}});
    // "ELF" is a literal of its own because E is a hex digit and would otherwise be taken into the
    // \x7F escape.
    for (const std::string& program : {stub + zip, "\x7F" "ELF" + std::string(3000, '\0') + zip}) {
        ASSERT_GT(kZipFormat.bid(program), 0);
        EXPECT_EQ(Recognise(program), &kZipFormat);
        DecodeRecorder recorder;
        recorder.Run(kZipFormat, program);
        EXPECT_EQ(recorder.Member("payload/run.exe"), kContent);
        EXPECT_EQ(recorder.Partials(), "");
    }
    // Four bytes of signature and 18 zeros make a complete end record of 22 bytes that lists no
    // members.
    const std::string lookalike = stub + std::string("PK\x05\x06", 4) + std::string(18, '\0');
    EXPECT_EQ(kZipFormat.bid(lookalike), 0);
    // Here the central directory and end record are real, but the text before them is no program
    // and the members' own headers are gone.
    EXPECT_EQ(kZipFormat.bid("no program" + zip.substr(zip.find(std::string("PK\x01\x02", 4)))), 0);
    DecodeRecorder recorder;
    // Runs the reader in spite of the bid of 0: it must stay quiet by itself too.
    recorder.Run(kZipFormat, lookalike);
    EXPECT_EQ(recorder.Partials(), "");
    EXPECT_TRUE(recorder.members.empty());
}

}  // namespace
}  // namespace Halvo::Detection::Content
