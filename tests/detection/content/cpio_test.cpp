/*
 * Builds small cpio archives in four header layouts and checks what decoding them yields. Field
 * formats the numbers of the text layouts, Entry lays out one file with its header and padding,
 * and Archive puts a directory in front and the trailer at the end. The results pass through a
 * DecodeRecorder, whose names, bytes and partial reports are compared. Damaged archives are made
 * by cutting or overwriting at fixed offsets, so a change to an entry's name or layout moves those
 * offsets too.
 */
#include "detection/content/cpio.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;

// The text layout with hexadecimal fields, the one with octal fields, and the 16-bit binary layout
// in both byte orders.
enum class Kind { kNew, kPortable, kBinaryLittle, kBinaryBig };

// Pads with zeros to `width`, which is a minimum: a value needing more digits would lengthen the
// field and shift the rest of the header. Field(68, 8, 16) gives "00000044".
std::string Field(std::uint64_t value, int width, int base) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, base == 16 ? "%0*llx" : "%0*llo", width, static_cast<unsigned long long>(value));
    return buffer;
}

std::string Entry(Kind kind, const std::string& name, const std::string& data, std::uint32_t mode = 0100644) {
    // The name size stored in the header counts this closing zero.
    const std::string named = name + '\0';
    std::string out;
    // Rounds up from the start of the entry. That matches the position in the archive because
    // padded entries end on the same boundary.
    auto pad = [&](std::size_t align) { out.resize((out.size() + align - 1) / align * align, '\0'); };
    if (kind == Kind::kNew) {
        // Six magic characters and 13 fields of 8 make 110 bytes; the file size sits at 54 and the
        // name size at 94. For "dir" the header and name take 114 bytes, padded to 116.
        out = "070701" + Field(1, 8, 16) + Field(mode, 8, 16) + std::string(8 * 4, '0') + Field(data.size(), 8, 16) +
              std::string(8 * 4, '0') + Field(named.size(), 8, 16) + Field(0, 8, 16) + named;
        pad(4);
        out += data;
        pad(4);
    } else if (kind == Kind::kPortable) {
        // A 76-byte header in octal, with name and data following unpadded. Times and sizes have
        // 11 digits, the other fields 6.
        out = "070707" + Field(0, 6, 8) + Field(1, 6, 8) + Field(mode, 6, 8) + std::string(6 * 4, '0') +
              Field(0, 11, 8) + Field(named.size(), 6, 8) + Field(data.size(), 11, 8) + named + data;
    } else {
        const bool little = kind == Kind::kBinaryLittle;
        auto word = [&](std::uint32_t value) {
            const char a = static_cast<char>(value & 0xff), b = static_cast<char>(value >> 8);
            out += little ? std::string{a, b} : std::string{b, a};
        };
        // Thirteen words, 26 bytes. The byte order applies within a word, while the file size has
        // its high word first in both orders. The magic, octal 070707, is 0x71C7 and so starts
        // with 0xC7 in the little-endian kind.
        const std::uint32_t words[] = {070707, 0, 1, mode & 0xffff, 0, 0, 1, 0, 0, 0,
                                       static_cast<std::uint32_t>(named.size()),
                                       static_cast<std::uint32_t>(data.size() >> 16),
                                       static_cast<std::uint32_t>(data.size() & 0xffff)};
        for (const auto w : words) word(w);
        out += named;
        pad(2);
        out += data;
        pad(2);
    }
    return out;
}

std::string Archive(Kind kind, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    // The directory must not appear among the members, which the expected names confirm.
    out += Entry(kind, "dir", "", 040755);
    for (const auto& [name, data] : files) out += Entry(kind, name, data);
    return out + Entry(kind, "TRAILER!!!", "", 0);
}

TEST(CpioFormat, EveryKindGivesItsFiles) {
    const std::string eicar = Testing::EicarTestFile();
    for (const Kind kind : {Kind::kNew, Kind::kPortable, Kind::kBinaryLittle, Kind::kBinaryBig}) {
        // Three bytes of data need padding in the hexadecimal and binary kinds but not in the
        // octal one. A decoder that got this wrong would look for the next header at the wrong
        // place.
        const std::string archive = Archive(kind, {{"dir/odd", "abc"}, {"dir/eicar.com", eicar}});
        ASSERT_GT(kCpioFormat.bid(archive), 0) << static_cast<int>(kind);
        DecodeRecorder recorder;
        recorder.Run(kCpioFormat, archive);
        EXPECT_EQ(recorder.Names(), "dir/odd, dir/eicar.com") << static_cast<int>(kind);
        EXPECT_EQ(recorder.Member("dir/odd"), "abc");
        EXPECT_EQ(recorder.Member("dir/eicar.com"), eicar);
        EXPECT_EQ(recorder.Partials(), "") << static_cast<int>(kind);
    }
}

TEST(CpioFormat, CutAndLyingArchivesArePartial) {
    const std::string eicar = Testing::EicarTestFile();
    const std::string good = Archive(Kind::kNew, {{"a.com", eicar}});
    std::string lying = Entry(Kind::kNew, "big.com", eicar);
    // Claims 2,147,483,647 bytes where a few follow. The name has been read by then, so the report
    // carries it.
    lying.replace(54, 8, "7fffffff");  // the file size
    std::string badName = good;
    badName.replace(110 + 4 + 94, 8, "ffffffff");  // the second entry's name size
    struct Case {
        const char* what;
        std::string archive;
        const char* partials;
    } cases[] = {
        {"no trailer", good.substr(0, good.size() - 124), ": cut short"},
        {"cut inside a header", good.substr(0, good.size() - 100), ": cut short"},
        {"size beyond the end", lying, "big.com: cut short"},
        {"name beyond the end", badName, ": cut short"},
        {"garbage where a header belongs", good.substr(0, 116) + std::string(200, 'z'), ": malformed: header"},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder;
        recorder.Run(kCpioFormat, c.archive);
        EXPECT_EQ(recorder.Partials(), c.partials) << c.what;
    }
}

}  // namespace
}  // namespace Halvo::Detection::Content
