// The content layer as a scan sees it: threats inside each format and
// nestings of them, named by their member path, and every hostile container
// reported as examined only in part, with its reason.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detection/content/content_scanner.h"
#include "detection/content/formats.h"
#include "detection/file_scanner.h"
#include "support/archives.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

using Testing::MakeGzip;
using Testing::MakeTar;
using Testing::MakeZip;
using Testing::TarMember;
using Testing::TarStyle;
using Testing::ZipMember;
using Testing::ZipOptions;

const std::string kEicar = Testing::EicarTestFile();

// Gives each test its own machine root and a database with a single signature, and scans buffers
// with it. The tests build containers, pass them to Scan and compare the member path of a threat
// or the list of partial reports.
class ContentLayerTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    // Shared, since each scanner made in a test uses the same loaded signatures.
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();

    void SetUp() override {
        // The signature is the whole test file, so a match needs all of its bytes in one unbroken
        // run. If loading fails, the fatal assertion in SetUp keeps the test body from running.
        root_.WriteFile(root_.Own(u"C:\\db\\virus.db"), Testing::MakeDatabase({{"EICAR-Test-File", kEicar}}));
        ASSERT_TRUE(database_->Load(root_.Own(u"C:\\db\\virus.db")));
    }

    // The scanner is made anew for each call, so limits do not carry over. The name "t" has no
    // extension to derive a stream name from, which is why an unnamed gzip stream comes out as
    // "#1".
    ScanResult Scan(const std::string& content, const Content::Limits& limits = {}) {
        return FileScanner(database_, limits).ScanBytes(content, u"t");
    }

    // "member: reason" of each member examined only in part.
    static std::vector<std::string> Partial(const ScanResult& r) {
        std::vector<std::string> out;
        for (const PartialEntry& entry : r.partial) out.push_back(entry.member + ": " + entry.reason);
        return out;
    }
};

// A zip holding `inner` as its only (deflated) member `name`.
std::string Zipped(const std::string& name, const std::string& inner) { return MakeZip({{name, inner}}); }

TEST_F(ContentLayerTest, ThreatsInsideEachFormatAreNamedByTheirMember) {
    const std::string padding(5000, 'p');
    // At 185 characters the name is too long for the 100-byte name field of a tar header. In ustar
    // it has to be split at the slash between prefix and name; the GNU and pax cases carry it in
    // an extra record.
    const std::string longName = std::string(120, 'd') + "/" + std::string(60, 'n') + ".exe";
    const std::string tar = MakeTar({{"readme.txt", "hello"}, {"x/e.com", padding + kEicar}});
    // A signature that straddles two gzip members is found: they decode to
    // one stream.
    const std::string twoMembers = MakeGzip(padding + kEicar.substr(0, 30)) + MakeGzip(kEicar.substr(30));
    // With a data descriptor the sizes follow the member's data, so its local header alone does
    // not tell where the data ends.
    ZipMember descriptor{"late.exe", padding + kEicar};
    descriptor.descriptor = true;
    ZipMember stored{"plain.exe", kEicar, 0};
    // In the expected paths "!" separates one container from the next, while "/" belongs to a name
    // inside an archive. For "t.tar!x/e.com" the gzip stream t.tar is opened and holds x/e.com.
    struct Case {
        const char* what;
        std::string content;
        std::string member;
    } cases[] = {
        {"zip, deflate", MakeZip({{"a.txt", padding}, {"dir/inner.exe", padding + kEicar}}), "dir/inner.exe"},
        {"zip, stored", MakeZip({{"a.txt", padding, 0}, stored}), "plain.exe"},
        {"zip, data descriptor", MakeZip({descriptor}), "late.exe"},
        {"zip64", MakeZip({{"a.txt", padding}, {"big.exe", kEicar}}, ZipOptions::Zip64()), "big.exe"},
        {"zip without its central directory", MakeZip({descriptor, {"b.txt", padding}}, ZipOptions::NoCentral()), "late.exe"},
        {"OOXML document",
         MakeZip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"},
                  {"word/embeddings/oleObject1.bin", padding + kEicar}}),
         "word/embeddings/oleObject1.bin"},
        {"gzip with a name", MakeGzip(padding + kEicar, "e.com"), "e.com"},
        {"gzip without a name", MakeGzip(kEicar), "#1"},
        {"gzip of two members", twoMembers, "#1"},
        {"tar, ustar", tar, "x/e.com"},
        {"tar, ustar prefix", MakeTar({{longName, kEicar}}), longName},
        {"tar, GNU long name", MakeTar({{"a", "b"}, {longName, kEicar}}, TarStyle::Gnu), longName},
        {"tar, pax path", MakeTar({{longName, kEicar}}, TarStyle::Pax), longName},
        {"tar.gz", MakeGzip(tar, "t.tar"), "t.tar!x/e.com"},
        // A gzip stream without a name of its own is named after its file.
        {"zip in tar.gz in zip", Zipped("outer.tgz", MakeGzip(MakeTar({{"in.zip", Zipped("evil.exe", kEicar)}}))),
         "outer.tgz!outer.tar!in.zip!evil.exe"},
    };
    for (const Case& c : cases) {
        const ScanResult r = Scan(c.content);
        EXPECT_TRUE(r.infected) << c.what;
        EXPECT_EQ(r.virusName, "EICAR-Test-File") << c.what;
        EXPECT_EQ(r.member, c.member) << c.what;
        // Stored and tar members also match in the raw bytes of the container. One threat is still
        // expected, and it carries the member's name.
        ASSERT_EQ(r.threats.size(), 1u) << c.what;
        EXPECT_EQ(r.threats[0].member, c.member) << c.what;
        EXPECT_EQ(r.threats[0].filePath, u"t") << c.what;
        // A zip without its central directory can be read from its local headers but may be
        // reported as cut short, so this case is left out of the check.
        if (std::string(c.what) != "zip without its central directory") {
            EXPECT_TRUE(r.partial.empty()) << c.what << ": " << testing::PrintToString(Partial(r));
        }
    }
}

TEST_F(ContentLayerTest, CleanContainersAndOtherFilesAreCleanAndWhole) {
    // Includes a directory entry without data and two files that merely begin like a program or a
    // zip. None of them may give a threat or a partial report.
    for (const std::string& content :
         {MakeZip({{"a.txt", "hello"}, {"b/", ""}}), MakeGzip("hello"), MakeTar({{"a", "hello"}}),
          std::string("MZ\x90\0 plain program", 19), std::string("PK no archive")}) {
        const ScanResult r = Scan(content);
        EXPECT_TRUE(r.success);
        EXPECT_FALSE(r.infected);
        EXPECT_TRUE(r.partial.empty()) << testing::PrintToString(Partial(r));
    }
}

TEST_F(ContentLayerTest, RawBytesAreStillMatched) {
    // A stored member is found in the raw bytes even with the layer off,
    // and a file that only looks like a container loses nothing.
    Content::Limits off;
    // Turns off the opening of containers; the file's own bytes are matched as before.
    off.enabled = false;
    const std::string stored = MakeZip({{"e.com", kEicar, 0}});
    ScanResult r = Scan(stored, off);
    EXPECT_TRUE(r.infected);
    // An empty member means that the match was in the file itself.
    EXPECT_EQ(r.member, "");
    // Starts with the signature of a local zip header but has no usable archive behind it, so the
    // match has to come from the raw bytes.
    r = Scan(std::string("PK\x03\x04", 4) + "garbage " + kEicar);
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.member, "");
    // Off means off: a deflated member is not opened, and nothing is partial.
    r = Scan(Zipped("e.com", kEicar), off);
    EXPECT_FALSE(r.infected);
    EXPECT_TRUE(r.partial.empty());
}

TEST_F(ContentLayerTest, HostileContainersAreReportedPartialWithTheirReason) {
    const std::string padding(5000, 'p');
    ZipMember encrypted{"secret.exe", kEicar};
    encrypted.encrypted = true;
    ZipMember deflate64{"d64.exe", padding, 9};
    ZipMember bomb{"zeros.bin", ""};
    // The member states its true size of 64 MiB, so what stops it is a limit and not a false size.
    bomb.compressed = Testing::DeflateZeros(64ull << 20);
    bomb.decodedSize = 64ull << 20;
    const std::string noise = Testing::Noise(5000);
    // Keeps 2000 bytes from the second member's name on. The noise hardly compresses, so the cut
    // falls inside its data, and the central directory at the end is lost. That gives two reports:
    // one for the archive and one for b.txt.
    const auto cutInSecond = [&](const std::string& first) {
        const std::string whole = MakeZip({{"a.exe", first}, {"b.txt", noise}});
        return whole.substr(0, whole.find("b.txt") + 2000);
    };
    std::string badChecksum = MakeTar({{"a", "x"}, {"b", "y"}});
    // Each of these members takes a header block and a data block of 512 bytes, so the second
    // header starts at 1024. Changing a byte there without updating the checksum makes the header
    // invalid.
    badChecksum[512 * 2 + 10] ^= 1;  // the second header's name
    TarMember lying{"big.bin", padding};
    // States 1 TiB for 5000 bytes of data, so the end of the file comes long before the stated
    // end.
    lying.statedSize = 1ll << 40;
    Content::Limits smallMember;
    smallMember.maxMemberBytes = 4 << 20;
    // A ratio of 0 turns that check off; otherwise the bomb would meet the ratio limit first, as
    // it does with the default limits.
    smallMember.maxRatio = 0;
    Content::Limits smallTotal;
    // Two members of 5000 bytes fit into 12000, and the third would bring the total to 15000, so
    // that one is reported.
    smallTotal.maxTotalBytes = 12000;
    Content::Limits fewMembers;
    // The third member goes over this count. The report has no member name, as it concerns the
    // whole archive.
    fewMembers.maxMembers = 2;
    struct Case {
        const char* what;
        std::string content;
        Content::Limits limits;
        std::vector<std::string> partial;
    } cases[] = {
        {"encrypted member", MakeZip({encrypted, {"b.txt", "b"}}), {}, {"secret.exe: encrypted"}},
        {"unknown method", MakeZip({deflate64}), {}, {"d64.exe: unsupported compression method 9"}},
        {"deflate bomb, ratio", MakeZip({bomb}), {}, {"zeros.bin: compression ratio limit"}},
        {"deflate bomb, member size", MakeZip({bomb}), smallMember, {"zeros.bin: decoded size limit"}},
        {"total size", MakeZip({{"1", padding}, {"2", padding}, {"3", padding}}), smallTotal,
         {"3: total decoded size limit"}},
        {"member count", MakeZip({{"1", "a"}, {"2", "b"}, {"3", "c"}}), fewMembers, {": member count limit"}},
        {"overlapping members", MakeZip({{"a.exe", padding}}, ZipOptions::RepeatFirst(2)),
         {}, {"a.exe: malformed: members overlap"}},
        {"zip cut inside its second member", cutInSecond(padding), {},
         {": cut short: no central directory", "b.txt: cut short"}},
        {"gzip cut short", MakeGzip(noise).substr(0, 400), {}, {": cut short"}},
        {"gzip of bad data", std::string("\x1f\x8b\x08\0\0\0\0\0\0\3\xff\xff\xff\xff", 14), {},
         {": malformed: bad compressed data"}},
        {"tar with a bad header", badChecksum, {}, {": malformed: bad header checksum"}},
        {"tar with a lying size", MakeTar({lying}), {}, {"big.bin: cut short"}},
    };
    for (const Case& c : cases) {
        const ScanResult r = Scan(c.content, c.limits);
        // A container examined only in part is still a successful scan; what was missed shows in
        // the partial list alone.
        EXPECT_TRUE(r.success) << c.what;
        // The lists are compared whole, so order counts and an extra report fails the case.
        EXPECT_EQ(Partial(r), c.partial) << c.what;
    }
    // What could be read of the cut zip was still matched.
    EXPECT_TRUE(Scan(cutInSecond(padding + kEicar)).infected);
}

TEST_F(ContentLayerTest, NestingDeeperThanTheLimitIsPartial) {
    Content::Limits limits;
    limits.maxDepth = 4;
    // Four containers deep is within the limit; a fifth is not opened.
    std::string content = kEicar;
    std::string path = "e.com";
    // Each round wraps the previous archive once more. Round 2 puts it in as z1.zip, which gives
    // the path "z1.zip!e.com". Round 5 reaches z1.zip as the fifth container, so that one is named
    // in the report and e.com is never seen.
    for (int depth = 1; depth <= 5; ++depth) {
        content = Zipped(depth == 1 ? "e.com" : "z" + std::to_string(depth - 1) + ".zip", content);
        if (depth > 1) path = "z" + std::to_string(depth - 1) + ".zip!" + path;
        const ScanResult r = Scan(content, limits);
        if (depth <= 4) {
            EXPECT_TRUE(r.infected) << depth;
            EXPECT_EQ(r.member, path) << depth;
            EXPECT_TRUE(r.partial.empty()) << depth;
        } else {
            EXPECT_FALSE(r.infected);
            EXPECT_EQ(Partial(r), std::vector<std::string>{"z4.zip!z3.zip!z2.zip!z1.zip: nesting depth limit"});
        }
    }
    // The default allows 16.
    content = kEicar;
    // All levels share one name, since here just the number of layers matters: 17 is one more than
    // allowed.
    for (int depth = 1; depth <= 17; ++depth) content = Zipped("z", content);
    const ScanResult deep = Scan(content);
    EXPECT_FALSE(deep.infected);
    ASSERT_EQ(deep.partial.size(), 1u);
    EXPECT_EQ(deep.partial[0].reason, "nesting depth limit");
}

TEST_F(ContentLayerTest, TimeLimitEndsALongDecode) {
    ZipMember bomb{"zeros.bin", ""};
    bomb.compressed = Testing::DeflateZeros(100ull << 20);
    bomb.decodedSize = 100ull << 20;
    Content::Limits limits;
    // With the ratio check off, the 100 MiB of zeros keep the decoder busy until the time limit
    // stops it.
    limits.maxRatio = 0;
    limits.timeLimitMs = 1;
    const auto start = std::chrono::steady_clock::now();
    const ScanResult r = Scan(MakeZip({bomb, {"e.com", kEicar}}), limits);
    // Running out of time ends the scan of the whole file, so there is one report without a member
    // name and the infected e.com after the bomb is not reached.
    EXPECT_EQ(Partial(r), std::vector<std::string>{": time limit"});
    EXPECT_FALSE(r.infected);
    // Stopped early, not after the whole 100 MiB (generous for a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ContentLayerTest, FilesAndFolderScansCarryMembers) {
    root_.WriteFile(root_.Own(u"C:\\in\\a.zip"), Zipped("dir/x.exe", kEicar));
    ZipMember encrypted{"s.exe", "x"};
    encrypted.encrypted = true;
    root_.WriteFile(root_.Own(u"C:\\in\\b.zip"), MakeZip({encrypted}));
    FileScanner scanner(database_);
    ScanResult r = scanner.ScanFile(root_.Own(u"C:\\in\\a.zip"));
    EXPECT_TRUE(r.infected);
    EXPECT_EQ(r.member, "dir/x.exe");
    // The folder result joins the findings of its files: the threat comes from a.zip and the
    // partial entry from b.zip, each with the path of its own file.
    r = scanner.ScanDirectory(root_.Own(u"C:\\in"), true);
    ASSERT_EQ(r.threats.size(), 1u);
    EXPECT_EQ(r.threats[0].member, "dir/x.exe");
    ASSERT_EQ(r.partial.size(), 1u);
    EXPECT_EQ(r.partial[0].filePath, root_.Own(u"C:\\in\\b.zip"));
    EXPECT_EQ(r.partial[0].member, "s.exe");
    EXPECT_EQ(r.partial[0].reason, "encrypted");
}

// A self-extracting archive longer than one read (256 KiB): known only by its end,
// it is still opened, from a file as from a buffer.
TEST_F(ContentLayerTest, AnArchiveAppendedToALongProgramIsOpened) {
    // 600 KiB of noise puts the archive beyond the first two reads of 256 KiB, so nothing in them
    // shows that this is more than a program.
    const std::string program = "MZ" + Testing::Noise(600 * 1024) +
                                MakeZip({{"setup/payload.exe", kEicar}});
    root_.WriteFile(root_.Own(u"C:\\in\\setup.exe"), program);
    FileScanner scanner(database_);
    // Both ways of scanning have to give the same member and no partial report.
    for (const ScanResult& r : {scanner.ScanFile(root_.Own(u"C:\\in\\setup.exe")), Scan(program)}) {
        EXPECT_TRUE(r.infected);
        EXPECT_EQ(r.member, "setup/payload.exe");
        EXPECT_TRUE(r.partial.empty());
    }
}

// A folder scan of the emulated machine checks a container by its
// extension and opens whatever it checks by its content.
TEST_F(ContentLayerTest, FolderScansOpenContainersWhateverTheirName) {
    root_.WriteFile(root_.Own(u"C:\\box\\backup.tgz"), MakeGzip(MakeTar({{"x/e.com", kEicar}})));
    root_.WriteFile(root_.Own(u"C:\\box\\setup.exe"), Zipped("inner.com", kEicar));
    // This file holds the same threat, but its extension keeps it out of a folder scan, so two
    // files are counted and skipped.com is not found.
    root_.WriteFile(root_.Own(u"C:\\box\\notes.txt"), Zipped("skipped.com", kEicar));
    const ScanResult r = FileScanner(database_).ScanDirectory(root_.Own(u"C:\\box"), true);
    EXPECT_EQ(r.filesScanned, 2u);
    std::vector<std::string> found;
    for (const auto& threat : r.threats) found.push_back(threat.member);
    // Sorted so that the test does not depend on the order in which the folder lists its files.
    std::sort(found.begin(), found.end());
    // The name backup.tar is derived from backup.tgz, as the gzip stream has no name of its own.
    EXPECT_EQ(found, (std::vector<std::string>{"backup.tar!x/e.com", "inner.com"}));
}

// Only the last extension counts, in either case, and the rest of the name keeps its spelling. The
// result is empty when that extension is no compressed one, as in "a.gz.zip", or when nothing
// would be left, as in ".gz".
TEST(ContentMemberName, CompressedFilesNameTheirStream) {
    EXPECT_EQ(Content::DecompressedName("x.tar.gz"), "x.tar");
    EXPECT_EQ(Content::DecompressedName("X.TGZ"), "X.tar");
    EXPECT_EQ(Content::DecompressedName("notes.txt.bz2"), "notes.txt");
    EXPECT_EQ(Content::DecompressedName("a.gz.zip"), "");
    EXPECT_EQ(Content::DecompressedName(".gz"), "");
}

// The number takes the place of a missing name. Valid UTF-8 is kept, while control characters and
// bytes that form no valid character turn into "?" one by one, so a three-byte surrogate gives
// three. Long names are cut to 512 bytes.
TEST(ContentMemberName, NamesAreMadePrintable) {
    EXPECT_EQ(Content::MemberName("dir/a.exe", 1), "dir/a.exe");
    EXPECT_EQ(Content::MemberName("", 3), "#3");
    EXPECT_EQ(Content::MemberName("a\nb\x7f", 1), "a?b?");
    EXPECT_EQ(Content::MemberName("caf\xc3\xa9 \xff\xc3", 1), "caf\xc3\xa9 ??");
    EXPECT_EQ(Content::MemberName("\xed\xa0\x80", 1), "???");  // a surrogate
    EXPECT_EQ(Content::MemberName(std::string(2000, 'a'), 1).size(), 512u);
}

}  // namespace
}  // namespace Halvo::Detection
