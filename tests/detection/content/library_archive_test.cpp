// 7z, RAR and cab: decoded through libarchive where the build has it;
// where it does not, said to be not examined, never passed as clean.
#include "detection/content/cab.h"
#include "detection/content/rar.h"
#include "detection/content/sevenzip.h"

#if HALVO_HAVE_LIBARCHIVE
#include <archive.h>
#include <archive_entry.h>
#endif
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "detection/content/decode_recorder.h"
#include "detection/testing.h"
#include "support/signature_db.h"

namespace Halvo::Detection::Content {
namespace {

using Testing::DecodeRecorder;
using Testing::U16Le;
using Testing::U32Le;

std::string Eicar() { return Testing::EicarTestFile(); }

// A cabinet of one folder holding `files`, stored or MSZIP-compressed (one
// data block each: the files are small).
std::string Cabinet(const std::vector<std::pair<std::string, std::string>>& files, bool mszip) {
    // `all` gathers the uncompressed contents of the folder and `entries` the file records that
    // point into it.
    std::string all;
    std::string entries;
    for (const auto& [name, bytes] : files) {
        // Each record gives the file's size, then its offset in the uncompressed folder. The
        // offset is the length of `all` before this file is appended, so after a first file of
        // 3000 bytes the second one starts at 3000. The name ends with a zero byte.
        entries += U32Le(static_cast<std::uint32_t>(bytes.size())) + U32Le(static_cast<std::uint32_t>(all.size())) +
                   U16Le(0) + U16Le(0x5821) + U16Le(0) + U16Le(0x20) + name + '\0';
        all += bytes;
    }
    std::string data = all;
    if (mszip) {
        z_stream stream{};
        // The window bits are negative to get raw deflate: an MSZIP block has no zlib header or
        // checksum round its data.
        deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        // deflateBound gives room for the worst case, which lets the single deflate call with
        // Z_FINISH complete the stream.
        std::string out(deflateBound(&stream, all.size()) + 16, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(all.data());
        stream.avail_in = static_cast<uInt>(all.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        // An MSZIP block starts with these two letters, and they count towards the compressed size
        // written below.
        data = "CK" + out;
    }
    // The data block has a checksum (zero, meaning none was computed), the compressed size and the
    // uncompressed size. Both sizes are 16-bit fields, so the files together must stay small.
    const std::string block = U32Le(0) + U16Le(static_cast<std::uint16_t>(data.size())) +
                              U16Le(static_cast<std::uint16_t>(all.size())) + data;
    // The fixed header takes 36 bytes and the one folder record 8, so the file records start at
    // 44. One file named "eicar.com" has a record of 16 + 9 + 1 = 26 bytes, which puts the data
    // block at 70.
    const std::uint32_t filesAt = 36 + 8;
    const std::uint32_t dataAt = filesAt + static_cast<std::uint32_t>(entries.size());
    const std::uint32_t total = dataAt + static_cast<std::uint32_t>(block.size());
    // The offsets are worked out first because the header, which comes first in the file, has to
    // state the total size and where the file records are.
    const std::string header = "MSCF" + U32Le(0) + U32Le(total) + U32Le(0) + U32Le(filesAt) + U32Le(0) +
                               std::string("\x03\x01", 2) + U16Le(1) + U16Le(static_cast<std::uint16_t>(files.size())) +
                               U16Le(0) + U16Le(0) + U16Le(0);
    // The folder says where its data starts, that it has one block, and its compression: 1 for
    // MSZIP, 0 for stored.
    const std::string folder = U32Le(dataAt) + U16Le(1) + U16Le(mszip ? 1 : 0);
    return header + folder + entries + block;
}

#if HALVO_HAVE_LIBARCHIVE
// An archive written by libarchive in the format given.
std::string Written(int format, const std::vector<std::pair<std::string, std::string>>& files) {
    archive* writer = archive_write_new();
    archive_write_set_format(writer, format);
    // The library writes straight into this buffer, so it must not be resized before the writer is
    // closed. Its 1 MiB has to hold the finished archive, not the contents: 30 MiB of zeros fit
    // because they compress well.
    std::string out(1 << 20, '\0');
    std::size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
    for (const auto& [name, bytes] : files) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, bytes.data(), bytes.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    // Cut down only after the close, since closing writes the rest of the archive and so still
    // moves `used`.
    out.resize(used);
    return out;
}

TEST(LibraryArchives, MembersComeOutByName) {
    // Two files, so that the order of members and the offset of the second one are tested as well
    // as the contents.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"docs/readme.txt", std::string(3000, 'r')}, {"bin/eicar.com", Eicar()}};
    struct Case {
        const char* what;
        const Format& format;
        std::string archive;
    } cases[] = {
        {"7z", kSevenZipFormat, Written(ARCHIVE_FORMAT_7ZIP, files)},
        {"cab, stored", kCabFormat, Cabinet(files, false)},
        {"cab, MSZIP", kCabFormat, Cabinet(files, true)},
    };
    // The same files go through each container, and no partial report may remain: a complete
    // archive must be read to its end without complaint.
    for (const auto& c : cases) {
        ASSERT_GT(c.format.bid(c.archive), 0) << c.what;
        DecodeRecorder recorder;
        recorder.Run(c.format, c.archive);
        EXPECT_EQ(recorder.Names(), "docs/readme.txt, bin/eicar.com") << c.what;
        EXPECT_EQ(recorder.Member("bin/eicar.com"), Eicar()) << c.what;
        EXPECT_EQ(recorder.Partials(), "") << c.what;
    }
}

TEST(LibraryArchives, BrokenAndHugeArchivesArePartial) {
    const std::string sevenZip = Written(ARCHIVE_FORMAT_7ZIP, {{"a.bin", std::string(200000, 'a') + Eicar()}});
    // 30 MiB is well under the 100 MiB member limit this case runs with, so the size limit cannot
    // be what stops it and the ratio limit has to.
    const std::string bomb = Written(ARCHIVE_FORMAT_7ZIP, {{"zeros", std::string(30u << 20, '\0')}, {"after", "x"}});
    // The cabinet cut at 80 bytes keeps 44 bytes of header and folder, 18 of file record and 8 of
    // block header, which leaves 10 bytes of content where the block header still gives the full
    // size. Its expected text is empty and matches any report, so for this case the check that
    // there is a report at all is the one that counts.
    struct Case {
        const char* what;
        const Format& format;
        std::string archive;
        std::uint64_t maxMember;
        const char* partial;
    } cases[] = {
        {"7z cut", kSevenZipFormat, sevenZip.substr(0, sevenZip.size() / 2), 100u << 20, ": cut short"},
        {"7z over the member limit", kSevenZipFormat, sevenZip, 4096, "a.bin: decoded size limit"},
        {"7z bomb", kSevenZipFormat, bomb, 100u << 20, "zeros: compression ratio limit"},
        {"rar that is only a signature", kRarFormat, std::string("Rar!\x1A\x07\x00garbage", 14), 100u << 20, "malformed"},
        {"cab with a lying block size", kCabFormat, Cabinet({{"x", Eicar()}}, false).substr(0, 80), 100u << 20, ""},
    };
    for (const auto& c : cases) {
        DecodeRecorder recorder(c.maxMember);
        recorder.Run(c.format, c.archive);
        EXPECT_NE(recorder.Partials(), "") << c.what;
        EXPECT_NE(recorder.Partials().find(c.partial), std::string::npos) << c.what << ": " << recorder.Partials();
        for (const auto& member : recorder.members) {
            // The bound is the larger of the member limit and 1 MiB: with the limit of 4096 a
            // member may still have up to 1 MiB here, in the other cases up to 100 MiB.
            EXPECT_LE(member.second.size(), std::max<std::uint64_t>(c.maxMember, 1u << 20)) << c.what;
        }
    }
}
// The library is loaded at the first archive, by name; one that cannot be
// loaded, or is not the library it should be, leaves each archive not
// examined, naming why, and never passes it as clean.
TEST(LibraryArchives, WithoutTheLibraryNothingIsPassedAsClean) {
    // The library name outlives a single test, so the destructor resets it however this one is
    // left; otherwise later archive tests would look for the wrong library.
    struct NameBack {
        ~NameBack() { TestHooks::SetArchiveLibraryName(""); }
    } nameBack;
    // Two different failures: a file that does not exist, and a real library that loads but lacks
    // the functions needed. Each must give its own reason.
    struct Library {
        const char* name;
        const char* reason;
    } libraries[] = {
        {"libhalvo-absent.so.0",
         "the archive library could not be loaded: libhalvo-absent.so.0: cannot open shared object file"},
        {"libz.so.1", "the archive library could not be loaded: libz.so.1 lacks archive_read_new"},
    };
    // The samples are built before the name is changed, and by direct calls to libarchive, so they
    // do not depend on the library under test being found.
    struct Case {
        const Format& format;
        const char* name;
        std::string archive;
    } cases[] = {
        {kSevenZipFormat, "7z", Written(ARCHIVE_FORMAT_7ZIP, {{"eicar.com", Eicar()}})},
        {kRarFormat, "rar", std::string("Rar!\x1A\x07\x01\x00", 8)},
        {kCabFormat, "cab", Cabinet({{"eicar.com", Eicar()}}, false)},
    };
    for (const auto& library : libraries) {
        TestHooks::SetArchiveLibraryName(library.name);
        for (const auto& c : cases) {
            DecodeRecorder recorder;
            recorder.Run(c.format, c.archive);
            EXPECT_TRUE(recorder.members.empty()) << library.name << ", " << c.name;
            // Searching backwards from position 0 matches only at the start, which makes this a
            // prefix test: more text may follow the reason. Nothing stands before the first colon
            // because the report concerns the archive itself and not a member.
            EXPECT_EQ(recorder.Partials().rfind(std::string(": ") + c.name + ": " + library.reason, 0), 0u)
                << library.name << ", " << c.name << ": " << recorder.Partials();
        }
    }
    // Its own name again: the next archive loads it and is read.
    TestHooks::SetArchiveLibraryName("");
    DecodeRecorder recorder;
    // The same 7z sample that failed twice above must now be read, so a failed load may not be
    // remembered.
    recorder.Run(kSevenZipFormat, cases[0].archive);
    EXPECT_EQ(recorder.Names(), "eicar.com");
    EXPECT_EQ(recorder.Partials(), "");
}
#else
// The bid must stay above zero without the library, so that the file is still claimed and the
// report gets made. The signatures are given with their lengths because two of them contain a zero
// byte, at which a plain literal would end.
TEST(LibraryArchives, BuildWithoutTheLibrarySaysSo) {
    struct Case {
        const Format& format;
        std::string archive;
        const char* partial;
    } cases[] = {
        {kSevenZipFormat, std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8), ": 7z: not supported in this build"},
        {kRarFormat, std::string("Rar!\x1A\x07\x01\x00", 8), ": rar: not supported in this build"},
        {kCabFormat, Cabinet({{"eicar.com", Eicar()}}, false), ": cab: not supported in this build"},
    };
    for (const auto& c : cases) {
        ASSERT_GT(c.format.bid(c.archive), 0) << c.partial;
        DecodeRecorder recorder;
        recorder.Run(c.format, c.archive);
        EXPECT_EQ(recorder.Partials(), c.partial);
        EXPECT_TRUE(recorder.members.empty());
    }
}
#endif

}  // namespace
}  // namespace Halvo::Detection::Content
