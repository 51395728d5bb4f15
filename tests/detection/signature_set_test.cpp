// Signature packs in the database: hash signatures and body signatures with
// wildcards, beside virus.db's literals, through the file scanner.
#include "detection/signature_set.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/signature_pack.h"
#include "detection/file_scanner.h"
#include "detection/matcher_cache.h"
#include "detection/testing.h"
#include "detection/virus_database.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Detection {
namespace {

using Common::SignaturePack;
using Common::SourceForm;
using Platform::DigestKind;

// Signature lines carry a digest as hex text, so tests compute it from the content they later look
// up.
std::string Hex(DigestKind kind, std::string_view content) {
    return Common::HexOf(Platform::DigestOf(kind, content));
}

// A text that doesn't parse fails the test, with the first error as its message, yet the pack is
// still returned: the expectation is non-fatal because ASSERT can't be used in a function that
// returns a value.
SignaturePack Parse(const std::string& text, SourceForm form) {
    SignaturePack pack;
    std::vector<std::string> errors;
    EXPECT_TRUE(Common::ParseSignatureText(text, form, pack, errors, 10)) << (errors.empty() ? "" : errors[0]);
    return pack;
}

// Packs are added in the order given, which matters to tests that expect the first matching body.
std::shared_ptr<const SignatureSet> Set(const std::vector<SignaturePack>& packs) {
    SignatureSet::Builder builder;
    for (const SignaturePack& p : packs) builder.Add(p);
    return builder.Finish();
}

TEST(SignatureSetTest, HashesByKindAndSize) {
    const std::string a = "first file content";
    const std::string b = "second file";
    const std::string c = "third";
    // The content "third" is listed twice: by MD5 with size 999, though it has 5 bytes, and by
    // SHA-256 with any size. Only the second may name it, so a right digest with a wrong size is
    // no hit.
    const auto set = Set({Parse(Hex(DigestKind::Md5, a) + ":" + std::to_string(a.size()) + ":Md5.A\n" +
                                    Hex(DigestKind::Md5, c) + ":999:Md5.C.WrongSize\n",
                                SourceForm::Hdb),
                          Parse(Hex(DigestKind::Sha1, b) + ":" + std::to_string(b.size()) + ":Sha1.B\n" +
                                    Hex(DigestKind::Sha256, c) + ":*:Sha256.C.AnySize\n",
                                SourceForm::Hsb)});
    EXPECT_EQ(set->HashCount(), 4u);
    EXPECT_EQ(set->FindHash(a), "Md5.A");
    EXPECT_EQ(set->FindHash(b), "Sha1.B");
    EXPECT_EQ(set->FindHash(c), "Sha256.C.AnySize");
    // One more byte makes 19, a size no sized entry has. The any-size SHA-256 entry still applies
    // to it, and to the empty content below, and must fail on the digest.
    EXPECT_EQ(set->FindHash(a + "x"), std::nullopt);
    EXPECT_EQ(set->FindHash(""), std::nullopt);
}

TEST(SignatureSetTest, DigestsAreAskedOnlyForSizesSomeEntryHas) {
    const auto sized = Set({});
    // The digests are made up, 32 hex digits for MD5 and 40 for SHA-1, because this test asks only
    // about sizes and never looks up a content.
    SignaturePack pack = Parse(std::string(32, 'a') + ":100:H\n", SourceForm::Hdb);
    SignaturePack more = Parse(std::string(40, 'b') + ":7:H2\n", SourceForm::Hsb);
    const auto set = Set({pack, more});
    EXPECT_TRUE(set->WantsDigests(100));
    EXPECT_TRUE(set->WantsDigests(7));
    EXPECT_FALSE(set->WantsDigests(8));
    EXPECT_FALSE(set->WantsDigests(0));
    // One entry with size * makes digests wanted for a file of whatever size, here 12345, which no
    // entry names.
    const auto any = Set({Parse(std::string(64, 'c') + ":*:Any\n", SourceForm::Hsb)});
    EXPECT_TRUE(any->WantsDigests(12345));
    EXPECT_FALSE(sized->WantsDigests(100));  // an empty set asks nothing
}

TEST(SignatureSetTest, FirstBodyInDatabaseOrderAndHashesFirst) {
    const std::string content = "..ABCD..EFGH..";
    // Late is "EF", any gap, "GH"; Early is "AB", exactly two bytes, "EF". In the content four
    // bytes lie between AB and EF, so Early can't match there, while Late matches with an empty
    // gap.
    const auto set = Set({Parse("Late:0:*:4546*4748\nEarly:0:*:4142{2}4546\n", SourceForm::Ndb),
                          Parse(Hex(DigestKind::Md5, content) + ":" + std::to_string(content.size()) + ":ByHash\n",
                                SourceForm::Hdb)});
    EXPECT_EQ(set->FindBody(content, true), "Late");
    // The same content also has a hash entry. Find prefers it to the body, though the body's pack
    // was added first.
    EXPECT_EQ(set->Find(content, true), "ByHash");
    // Two bytes between AB and EF satisfy {2}, and without GH Late is out. With one byte, as in
    // the next line, neither body matches.
    EXPECT_EQ(set->FindBody("..ABxxEF", true), "Early");
    EXPECT_EQ(set->FindBody("..ABxEF", true), std::nullopt);
}

// Writes a virus.db, loads it together with packs and scans through the same database object. The
// database is held by shared_ptr because the scanners built in the tests share it.
class PackScanTest : public ::testing::Test {
protected:
    Testing::MachineRoot root_;
    std::shared_ptr<VirusDatabase> database_ = std::make_shared<VirusDatabase>();

    std::u16string Own(std::u16string_view name) const { return root_.Own(u"C:\\files\\" + std::u16string(name)); }
    // A failed ASSERT here ends only this helper, not the test that called it. The null second
    // argument means no failure reason is wanted.
    void Load(const Testing::Signatures& literals, const std::vector<SignaturePack>& packs) {
        root_.WriteFile(Own(u"virus.db"), Testing::MakeDatabase(literals));
        ASSERT_TRUE(database_->Load(Own(u"virus.db"), nullptr, Set(packs)));
    }
};

TEST_F(PackScanTest, FilesAreMatchedAcrossVirusDbAndPacks) {
    const std::string hashed = "exactly this file";
    // Wild.Eof is "ZZ", one free byte, "ZZZ", starting six bytes before the end. Wild.Start is
    // "MZ" at offset 0, then at least four bytes, then "PE". Hence a leading x or a trailing dot
    // is enough to turn a hit into a miss.
    Load({{"Literal.One", "LITERAL"}},
         {Parse(Hex(DigestKind::Sha256, hashed) + ":" + std::to_string(hashed.size()) + ":Hash.Named\n",
                SourceForm::Hsb),
          Parse("Wild.Eof:0:EOF-6:5a5a??5a5a5a\nWild.Start:0:0:4d5a{4-}5045\n", SourceForm::Ndb)});
    FileScanner scanner(database_);
    struct Case {
        std::string content;
        const char* name;  // empty: clean
    };
    std::string big(300 * 1024, 'x');  // past one read piece
    const Case cases[] = {
        {hashed, "Hash.Named"},  // the hit carries the entry's name
        {hashed + " ", ""},
        {"MZ....PE..LITERAL", "Literal.One"},  // virus.db before the packs' bodies
        {"MZ....PE..", "Wild.Start"},
        {"xMZ....PE..", ""},
        {big + "ZZqZZZ", "Wild.Eof"},
        {big + "ZZqZZZ.", ""},
    };
    for (const Case& c : cases) {
        const std::u16string path = Own(u"sample");
        root_.WriteFile(path, c.content);
        const ScanResult result = scanner.ScanFile(path);
        ASSERT_TRUE(result.success) << c.name;
        EXPECT_EQ(result.infected, *c.name != '\0') << c.name;
        EXPECT_EQ(result.virusName, c.name);
        // The content is scanned again from memory, where it isn't read from a file in pieces, and
        // must get the same name.
        const ScanResult bytes = scanner.ScanBytes(c.content, u"mem");
        EXPECT_EQ(bytes.virusName, c.name) << "in memory";
        std::string name;
        // FindPattern has to cover the packs too: the first case has no literal or body in it and
        // is known by its hash alone.
        EXPECT_EQ(database_->FindPattern(c.content, name), *c.name != '\0');
    }
}

TEST_F(PackScanTest, AnchorsFoundBesideVirusDbsPatternsChooseTheBodiesVerifiedWithEitherMatcher) {
    // Two bodies share an anchor; an anchor equals a virus.db literal; an
    // anchor and a hashed file span read pieces.
    const std::size_t piece = 256 * 1024;  // what the file scanner reads at once
    std::string big(piece + 4096, 'x');
    // Three bytes, "QRS", end the first piece and "TUVW..X" begins the second, so both the anchor
    // and the whole body of Across straddle the boundary.
    big.replace(piece - 3, 10, "QRSTUVW..X");
    // 524305 bytes, so the file takes three reads, and the byte that differs lies in the second.
    // The digest has to be carried over all of them.
    std::string hashed(piece * 2 + 17, 'h');
    hashed[piece + 5] = 'H';
    std::string hashedToo = hashed;
    hashedToo[3] = 'H';  // the same size, another digest
    // "LITERAL!" contains the virus.db pattern LITERAL and is also listed by hash with its 8
    // bytes. The hash must win.
    const std::string hashes = Hex(DigestKind::Md5, hashed) + ":" + std::to_string(hashed.size()) + ":Hash.Big\n" +
                               Hex(DigestKind::Md5, "LITERAL!") + ":8:Hash.Over.Literal\n";
    struct Case {
        std::string content;
        const char* name;  // empty: clean
    };
    // Same.First and Same.Second both begin with ABCD and differ in the two bytes after the free
    // one, so finding the anchor doesn't settle which body it is. "EFGHIJ.Z" fits Body.Equal as
    // well, but the virus.db literal goes first.
    const Case cases[] = {
        {"..ABCD.YY..", "Same.Second"},
        {"..ABCD.XX..", "Same.First"},
        {"..ABCD.ZZ..", ""},  // the anchor alone
        {"EFGHIJ.Z", "Literal.Equal.To.An.Anchor"},
        {big, "Across"},
        {hashed, "Hash.Big"},
        {hashedToo, ""},
        {"LITERAL!", "Hash.Over.Literal"},
    };
    for (const bool compiled : {false, true}) {
        // Where no matcher cache is supported, only the first round, without the compiled matcher,
        // runs.
        if (compiled && !MatcherCacheSupported()) continue;
        TestHooks::SetMatcherChoice(compiled);
        std::filesystem::remove(MatcherCachePath(*Platform::ToNative(Own(u"virus.db"))));  // the choice made before
        Load({{"Literal.Equal.To.An.Anchor", "EFGHIJ"}, {"Literal", "LITERAL"}},
             {Parse("Same.First:0:*:41424344??5858\nSame.Second:0:*:41424344??5959\n"
                    "Body.Equal:0:*:45464748494a{1}5a\nAcross:0:*:51525354555657{2}58\n",
                    SourceForm::Ndb),
              Parse(hashes, SourceForm::Hdb)});
        // Which matcher serves is asked only after this wait; the next line then makes sure the
        // round tests the matcher it chose.
        database_->WaitForMatcher();
        ASSERT_EQ(database_->CompiledMatcherServes(), compiled);
        FileScanner scanner(database_);
        for (const Case& c : cases) {
            const std::u16string path = Own(u"sample");
            root_.WriteFile(path, c.content);
            const ScanResult result = scanner.ScanFile(path);
            ASSERT_TRUE(result.success) << c.name;
            EXPECT_EQ(result.virusName, c.name) << "compiled " << compiled;
            EXPECT_EQ(scanner.ScanBytes(c.content, u"mem").virusName, c.name) << "in memory, compiled " << compiled;
        }
    }
    // The choice is a process-wide hook, so it is given back before other tests run.
    TestHooks::SetMatcherChoice(std::nullopt);
}

TEST_F(PackScanTest, AFileLongerThanWhatIsExaminedMatchesNoHashAndNoEndOffset) {
    const std::string content = "0123456789ABCDEF";
    // Both entries fit the first eight bytes: the hash is that of "01234567", and the body would
    // sit at EOF-8 if the end of the read were taken for the end of the file.
    Load({}, {Parse(Hex(DigestKind::Md5, content.substr(0, 8)) + ":*:Hash.Of.Head\n", SourceForm::Hdb),
              Parse("Eof:0:EOF-8:3031323334353637\n", SourceForm::Ndb)});
    FileScanner scanner(database_);
    const std::u16string path = Own(u"long");
    root_.WriteFile(path, content);
    ScanOptions options;
    options.maxReadBytes = 8;  // the head alone: "01234567"
    const ScanResult result = scanner.ScanFile(path, options);
    ASSERT_TRUE(result.success);
    EXPECT_FALSE(result.infected) << result.virusName;
    // The file counts as successfully scanned but is listed as examined only in part.
    EXPECT_EQ(result.partial.size(), 1u);
}

TEST_F(PackScanTest, ReloadSwapsPacksWithVirusDbAndKeepsThemOnRequest) {
    Load({{"Literal", "LITERAL"}}, {Parse("Wild:0:*:4142??44\n", SourceForm::Ndb)});
    std::string name;
    EXPECT_TRUE(database_->FindPattern("ABxD", name));
    EXPECT_EQ(database_->ExtraSignatureCount(), 1u);
    // A load without extras keeps those in use; one given none drops them.
    ASSERT_TRUE(database_->Load(Own(u"virus.db")));
    EXPECT_TRUE(database_->FindPattern("ABxD", name));
    // An explicit null set is not the same as leaving the argument out, as the load above does:
    // null means no packs.
    ASSERT_TRUE(database_->Load(Own(u"virus.db"), nullptr, std::shared_ptr<const SignatureSet>()));
    EXPECT_FALSE(database_->FindPattern("ABxD", name));
    EXPECT_EQ(database_->ExtraSignatureCount(), 0u);
}

TEST_F(PackScanTest, PacksOfAFolderLoadInNameOrderAndABadOneAddsNothing) {
    const std::u16string folder = root_.Own(u"C:\\packs");
    SignaturePack b = Parse("B.First:0:*:41424344\n", SourceForm::Ndb);
    // Both packs hold the same body, and b is written to disk first, so the name found shows which
    // pack was loaded first.
    SignaturePack a = Parse("A.First:0:*:41424344\n", SourceForm::Ndb);
    SignaturePack bad = Parse(Hex(DigestKind::Md5, "zz") + ":2:Bad.Hash\n", SourceForm::Hdb);
    root_.WriteFile(folder + u"\\b.hsp", Common::SerializePack(b));
    root_.WriteFile(folder + u"\\a.HSP", Common::SerializePack(a));
    std::string damaged = Common::SerializePack(bad);
    // Flips a single bit and keeps the length, so the damage must be noticed from the contents.
    damaged[damaged.size() / 2] ^= 1;
    root_.WriteFile(folder + u"\\c.hsp", damaged);
    root_.WriteFile(folder + u"\\notes.txt", "Other:0:*:5a5a5a5a\n");
    const PackFolderLoad load = LoadSignaturePacks(folder);
    ASSERT_NE(load.set, nullptr);
    EXPECT_EQ(load.loaded.size(), 2u);
    ASSERT_EQ(load.refused.size(), 1u);
    EXPECT_NE(load.refused[0].find("c.hsp: damaged"), std::string::npos) << load.refused[0];
    // Equal bodies are both kept, hence two. The text file is neither loaded nor refused.
    EXPECT_EQ(load.set->Count(), 2u);
    EXPECT_EQ(load.set->Find("ABCD", true), "A.First");
    // "zz" is what the damaged pack's hash stands for; no part of a refused pack may reach the
    // set.
    EXPECT_EQ(load.set->Find("zz", true), std::nullopt);
    // A folder that doesn't exist gives a null set.
    EXPECT_EQ(LoadSignaturePacks(root_.Own(u"C:\\none")).set, nullptr);
}

}  // namespace
}  // namespace Halvo::Detection
