/*
 * Checks BinHex 4.0 recognition and decoding against files built by a small encoder. BinHexFile
 * lays out a header, a data fork and a resource fork, puts a checksum after each, and sends the
 * joined stream through RunLength and then SixBit; decoding has to undo these steps in reverse
 * order. A DecodeRecorder collects the members and the partial reports that the tests compare.
 */
#include "detection/content/binhex.h"

#include <string>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;

// Bitwise CRC-16 with polynomial 0x1021, high bit first, starting from 0. The single byte 0x01
// becomes 0x0100, is shifted to 0x8000 after seven rounds, and the eighth gives 0x1021. Empty
// input gives 0, so an empty fork is followed by two zero bytes.
std::uint16_t Crc(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        crc = static_cast<std::uint16_t>(crc ^ (static_cast<std::uint8_t>(c) << 8));
        for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Big-endian, the byte order of BinHex numbers: Be(0x1021, 2) gives 0x10 0x21. Keep `bytes` at 4
// or below, since a larger count would shift a 32-bit value by 32 or more.
std::string Be(std::uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

std::string WithCrc(const std::string& bytes) { return bytes + Be(Crc(bytes), 2); }

// Runs of three or more of a byte as "byte 0x90 count", 0x90 as "0x90 0".
std::string RunLength(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        // The count includes the byte itself and has to fit one byte, hence the stop at 255. A
        // thousand zeros become three runs of 255 and one of 235.
        std::size_t run = 1;
        while (i + run < bytes.size() && bytes[i + run] == bytes[i] && run < 255) ++run;
        const char c = bytes[i];
        if (c == '\x90') {
            // The marker byte is escaped singly even inside a run, so three of them become three
            // pairs. The explicit length keeps the zero, at which a plain C string would end.
            out += std::string("\x90\x00", 2);
            ++i;
            continue;
        }
        out.push_back(c);
        // A pair stays literal because the coded form takes three bytes. Its second byte is looked
        // at afresh in the next round.
        if (run >= 3) {
            out.push_back('\x90');
            out.push_back(static_cast<char>(run));
            i += run;
        } else {
            ++i;
        }
    }
    return out;
}

std::string SixBit(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : bytes) {
        // Old bits fall off the top of the word harmlessly: at most 5 are held over, so no more
        // than 13 low bits matter.
        bits = (bits << 8) | static_cast<std::uint8_t>(c);
        held += 8;
        while (held >= 6) {
            held -= 6;
            out.push_back(kAlphabet[(bits >> held) & 63]);
            // Breaks the text after 64 characters; the newline is the 65th of its line, which is
            // why the remainder is taken modulo 65.
            if (out.size() % 65 == 64) out.push_back('\n');
        }
    }
    // Left-over bits are filled up with zeros on the right. The lone byte 0xFF gives 63 and then 3
    // << 4 = 48, written as "r`".
    if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
    return out;
}

std::string BinHexFile(const std::string& name, const std::string& data, const std::string& resource,
                       bool breakDataCrc = false) {
    // The name length is a single byte, so names must stay below 256 characters. Both fork sizes
    // count the data without its checksum.
    const std::string header = std::string(1, static_cast<char>(name.size())) + name + '\0' + "TEXTttxt" +
                               std::string(2, '\0') + Be(static_cast<std::uint32_t>(data.size()), 4) +
                               Be(static_cast<std::uint32_t>(resource.size()), 4);
    std::string dataPart = WithCrc(data);
    // Flips one bit in the stored checksum, leaving data and lengths intact, so that the mismatch
    // is the sole fault. Even an empty fork has these two bytes to change.
    if (breakDataCrc) dataPart.back() ^= 1;
    const std::string stream = WithCrc(header) + dataPart + WithCrc(resource);
    return "(This file must be converted with BinHex 4.0)\r\n:" + SixBit(RunLength(stream)) + ":\r\n";
}

TEST(BinHexFormat, DecodesBothForksThroughTheRunLengthCoding) {
    const std::string eicar = Testing::EicarTestFile();
    // Covers the coding's special cases in one fork: runs longer than 255, marker bytes in a row
    // in the middle and at the end, and plain text between them.
    const std::string runs = std::string(1000, '\0') + "\x90\x90\x90" + eicar + std::string(7, '\x90');
    const std::string file = "Saved by an old Mac\r\n" + BinHexFile("eicar.com", eicar, runs);
    ASSERT_GT(kBinHexFormat.bid(file), 0);
    DecodeRecorder recorder;
    recorder.Run(kBinHexFormat, file);
    EXPECT_EQ(recorder.Names(), "eicar.com, eicar.com/rsrc");
    EXPECT_EQ(recorder.Member("eicar.com"), eicar);
    EXPECT_EQ(recorder.Member("eicar.com/rsrc"), runs);
    EXPECT_EQ(recorder.Partials(), "");
}

// Only the header line at the start of a line, followed by the data's
// colon line, makes a BinHex file; source code or documents that quote the
// header are plain text, not broken BinHex.
TEST(BinHexFormat, TextThatQuotesTheHeaderIsNotBinHex) {
    const std::string header = "(This file must be converted with BinHex 4.0)";
    const struct {
        const char* what;
        std::string text;
        bool binhex;
    } cases[] = {
        {"a real file after a preamble", "From an old Mac\n\n" + header + "\n\n:#'XZ:\n", true},
        {"blank lines before the data", header + "\r\n \r\n\r\n:!!:\r\n", true},
        {"header quoted in source code", "constexpr auto kMarker = \"" + header + "\";\n:x\n", false},
        {"header inside a line of a document", "A file starts with " + header + " and then\n:data\n", false},
        {"header line with prose after it", header + "\nand then the data follows in colons.\n", false},
        {"header line with a colon line of other text", header + "\n: not data\n", false},
        {"header line alone", header + "\n", false},
    };
    // A positive bid claims the content, so the sign is compared and the strength of the bid is
    // left open.
    for (const auto& c : cases) EXPECT_EQ(kBinHexFormat.bid(c.text) > 0, c.binhex) << c.what;
}

TEST(BinHexFormat, BrokenFilesArePartial) {
    const std::string eicar = Testing::EicarTestFile();
    // Four copies make the data fork long enough for the middle of the text to lie inside it,
    // which is where the cut and the bad character go.
    const std::string good = BinHexFile("a.com", eicar + eicar + eicar + eicar, "");
    std::string cut = good.substr(0, good.size() / 2);
    std::string badChar = good;
    badChar[badChar.size() / 2] = '7';  // not in the alphabet
    struct Case {
        const char* what;
        std::string file;
        const char* partial;
    } cases[] = {
        {"cut in the data fork", cut, "a.com: cut short"},
        {"character outside the alphabet", badChar, "malformed: character outside the BinHex alphabet"},
        {"data checksum wrong", BinHexFile("a.com", eicar, "", true), "a.com: malformed: checksum mismatch"},
        {"no data after the marker", "(This file must be converted with BinHex 4.0)\r\n", ": malformed: no BinHex data"},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder;
        recorder.Run(kBinHexFormat, c.file);
        // Looks for the expected text within the joined reports, so further reports don't fail a
        // row. A row that starts with ": " expects the report to carry an empty member name or one
        // that ends the same way.
        EXPECT_NE(recorder.Partials().find(c.partial), std::string::npos) << c.what << ": " << recorder.Partials();
    }
}

TEST(BinHexFormat, RunsBeyondTheMemberLimitAreCut) {
    DecodeRecorder recorder(4096);
    // The zeros shrink to about 1,200 coded bytes. As 16 runs of 255 make 4,080, the limit of
    // 4,096 falls inside a run, and the decoder has to cut there and not at the run's end.
    recorder.Run(kBinHexFormat, BinHexFile("zeros", std::string(100000, '\0'), ""));
    EXPECT_EQ(recorder.Member("zeros").size(), 4096u);
    EXPECT_EQ(recorder.Partials(), "zeros: decoded size limit");
}

}  // namespace
}  // namespace Halvo::Detection::Content
