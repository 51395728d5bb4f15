/*
 * Builds small PDF files in memory and checks what kPdfFormat makes of their streams: the decoded
 * bytes, the object they are named after, and the reason given when decoding fails or stops. Data
 * is encoded by Deflate or Ascii85, wrapped with its dictionary by Object and framed by Pdf. A
 * DecodeRecorder gathers the outcome of a run, so each case makes a new one.
 */
#include "detection/content/pdf.h"

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;

std::string Eicar() { return Testing::EicarTestFile(); }

// A windowBits of 15 gives zlib-wrapped data, -15 the bare deflate stream. The buffer has
// deflateBound's size, so one call with Z_FINISH can take all the input and end the stream.
std::string Deflate(const std::string& bytes, int windowBits = 15) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, bytes.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Four bytes form one big-endian number, written as five base-85 digits. A last group of n bytes
// is padded with zeros and gives n + 1 digits: "a" becomes 0x61000000, whose first digits are 31
// and 14, so the result is "@/~>".
std::string Ascii85(const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(4, bytes.size() - i);
        for (std::size_t k = 0; k < 4; ++k) group = group << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = static_cast<char>('!' + group % 85);
            group /= 85;
        }
        out.append(digits, n + 1);
    }
    return out + "~>";
}

// With length false the dictionary refers to object 99, which no test here adds, so the size of
// the data cannot be looked up. The line break before endstream is not counted in /Length.
std::string Object(int number, const std::string& dictionary, const std::string& data, bool length = true) {
    const std::string len = length ? "/Length " + std::to_string(data.size()) : "/Length 99 0 R";
    return std::to_string(number) + " 0 obj\n<< " + len + " " + dictionary + " >>\nstream\r\n" + data +
           "\r\nendstream\nendobj\n";
}

// No cross-reference table is written, so the objects have to be found by reading through the
// file.
std::string Pdf(const std::string& objects, const std::string& trailer = "") {
    return "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n" + objects + "trailer\n<< /Root 1 0 R " + trailer + ">>\n%%EOF\n";
}

TEST(PdfFormat, StreamsComeOutThroughTheirFilters) {
    const std::string js = "app.alert('" + Eicar() + "')";
    // Filters are undone in the order listed: the chain reads hex up to ">" and then inflates. In
    // the last case /Length counts the added word, so the deflate stream ends nine bytes before
    // the data does; that must add neither output nor a report.
    struct Case {
        const char* what;
        std::string pdf;
        const char* member;
        std::string bytes;
    } cases[] = {
        {"FlateDecode", Pdf(Object(4, "/Filter /FlateDecode", Deflate(Eicar()))), "obj 4", Eicar()},
        {"abbreviated, indirect length", Pdf(Object(12, "/Filter/Fl", Deflate(js), false)), "obj 12", js},
        {"filter chain", Pdf(Object(5, "/Filter [/ASCIIHexDecode /FlateDecode]", Testing::Hex(Deflate(Eicar())) + ">")),
         "obj 5", Eicar()},
        {"ASCII85", Pdf(Object(6, "/Filter /ASCII85Decode", Ascii85(Eicar()))), "obj 6", Eicar()},
        {"raw deflate without a zlib header", Pdf(Object(7, "/Filter /FlateDecode", Deflate(Eicar(), -15))), "obj 7",
         Eicar()},
        {"the data holds \"endstream\"", Pdf(Object(8, "/Filter /FlateDecode", Deflate(Eicar()) + "endstream")), "obj 8",
         Eicar()},
    };
    for (const auto& c : cases) {
        ASSERT_GT(kPdfFormat.bid(c.pdf), 0) << c.what;
        DecodeRecorder recorder;
        recorder.Run(kPdfFormat, c.pdf);
        EXPECT_EQ(recorder.Member(c.member), c.bytes) << c.what << ": " << recorder.Names();
        EXPECT_EQ(recorder.Partials(), "") << c.what;
    }
}

TEST(PdfFormat, StreamsThatCannotBeDecodedArePartial) {
    std::string broken = Deflate(std::string(5000, 'x') + Eicar());
    broken[broken.size() / 2] ^= 0x55;
    std::string cut = Pdf(Object(3, "/Filter /FlateDecode", Deflate(Eicar())));
    // The 8 steps over "stream\r\n" and the 10 keeps the first ten bytes of deflate data.
    cut.resize(cut.find("stream\r\n") + 8 + 10);
    struct Case {
        const char* what;
        std::string pdf;
        const char* partial;
    } cases[] = {
        {"corrupt deflate data", Pdf(Object(2, "/Filter /FlateDecode", broken)), "obj 2: malformed: deflate data"},
        {"file cut inside a stream", cut, "obj 3: cut short"},
        {"a filter we do not decode", Pdf(Object(9, "/Filter /LZWDecode", "abc")), "obj 9: unsupported filter LZWDecode"},
        {"encrypted", Pdf(Object(1, "/Filter /FlateDecode", "xyz"), "/Encrypt 5 0 R"), ": encrypted"},
    };
    // An encrypted file gets one report with no member name, not one for its stream.
    for (const auto& c : cases) {
        DecodeRecorder recorder;
        recorder.Run(kPdfFormat, c.pdf);
        EXPECT_EQ(recorder.Partials(), c.partial) << c.what;
    }
}

// A JPEG filter gives no report, unlike the LZW filter above, and a stream without a filter is not
// repeated as a member.
TEST(PdfFormat, ImagesAndPlainStreamsAreLeftToTheRawScan) {
    DecodeRecorder recorder;
    recorder.Run(kPdfFormat, Pdf(Object(1, "/Filter /DCTDecode", "\xFF\xD8jpeg") + Object(2, "", "BT /F1 Tf ET")));
    EXPECT_EQ(recorder.Names(), "");
    EXPECT_EQ(recorder.Partials(), "");
}

TEST(PdfFormat, BombIsCutAtTheRatioLimit) {
    const std::string zeros(8u << 20, '\0');
    DecodeRecorder recorder(100u << 20, 100);
    recorder.Run(kPdfFormat, Pdf(Object(1, "/Filter /FlateDecode", Deflate(zeros))));
    // What was decoded before the limit is kept as the member, and it stops exactly at the floor
    // although 8 MiB were on offer.
    EXPECT_EQ(recorder.Member("obj 1").size(), DecodeContext::kRatioFloorBytes);
    EXPECT_EQ(recorder.Partials(), "obj 1: compression ratio limit");
}

}  // namespace
}  // namespace Halvo::Detection::Content
