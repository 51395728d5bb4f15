// The signature database as the engine meets it at start-up and at an
// update: a file that is there but of no use is named with its reason, an
// engine without signatures says so, and loaded signatures are never
// replaced by none or by a list cut short.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/signature_file.h"
#include "common/signature_pack.h"
#include "common/update_manifest.h"
#include "core/engine.h"
#include "detection/matcher_cache.h"
#include "detection/matcher_choice.h"
#include "detection/pattern_matcher.h"
#include "detection/signature_set.h"
#include "detection/testing.h"
#include "detection/virus_database.h"
#include "platform/known_folders.h"
#include "platform/text.h"
#include "support/host.h"
#include "support/machine_root.h"
#include "support/signature_db.h"
#include "support/unprivileged.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary and closes at the end of the statement, so the bytes are written out
// before the engine opens the file. Binary mode keeps Windows from altering line-feed bytes in
// enciphered data.
void Write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

constexpr char16_t kDatabase[] = u"C:\\ProgramData\\Halvo\\Database\\virus.db";
// Logged at start-up whenever no database could be loaded, even if a file is there, so the tests
// below also expect it for damaged files.
constexpr char kNotFound[] = "Virus database not found, will be downloaded on first update";

// The database as the engine names it: below the common application data,
// which on Windows is each test's own folder.
std::string Shown() {
    // The log lines are compared as exact text, so the path is built from the folder the platform
    // reports instead of being written out.
    return Platform::Utf16ToUtf8(Platform::CommonAppData()) + "\\Halvo\\Database\\virus.db";
}

// A plaintext announcing more records than it holds, enciphered.
std::string CutShortDatabase() {
    std::vector<Common::SignatureRecord> records = {{"Sig.One", "pattern-one", {}},
                                                       {"Sig.Two", "pattern-two", {}}};
    std::string plain = Common::SerializeDatabasePlaintext(10000, records);
    // Has to happen before enciphering, since the header cannot be patched in place afterwards.
    // Deciphering still succeeds, and the fault only shows when the records run out after 2 of 5.
    plain[4] = 5;  // the header now announces 5 records
    return Common::EncipherDatabase(plain);
}

// Gives each test its own machine root and an engine that is not started, so a test can put a
// database in place first.
class EngineDatabaseTest : public ::testing::Test {
protected:
    void TearDown() override { engine_.Shutdown(); }

    fs::path DatabaseFile() const { return root_.Native(kDatabase); }

    // The log lines after "=== HALVO Engine Started Successfully ===".
    std::vector<Testing::LogLine> LinesAfterStart() const {
        // The cut at the shutdown line comes first, then the search for the start line. If there
        // is no shutdown line, the search returns the end and nothing is erased. Only the first
        // run in a log is seen, so a test that starts the engine repeatedly has to remove the log
        // in between.
        auto lines = root_.LogLines();
        // Up to the next shutdown.
        lines.erase(std::find_if(lines.begin(), lines.end(),
                                 [](const Testing::LogLine& l) { return l.message == "=== HALVO Engine Shutting Down ==="; }),
                    lines.end());
        auto started = std::find_if(lines.begin(), lines.end(), [](const Testing::LogLine& l) {
            return l.message == "=== HALVO Engine Started Successfully ===";
        });
        // Without a successful start the result is empty, the same as for a start with nothing
        // logged after it. Callers assert Initialize first to tell the two apart.
        if (started == lines.end()) return {};
        return {started + 1, lines.end()};
    }

    size_t Count(const std::string& message) const {
        const auto lines = root_.LogMessages();
        // Counts whole messages that are equal, not lines that merely contain the text.
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), message));
    }

    Testing::MachineRoot root_;
    Engine engine_;
};

TEST_F(EngineDatabaseTest, ADatabaseThatIsThereButOfNoUseIsNamedWithItsReason) {
    const std::string good = Testing::MakeDatabase({{"Trojan.Test", "BAD-BYTES"}}, "1.0.0");
    std::string flipped = good;
    flipped[flipped.size() - 1] ^= 0x55;  // the padding no longer checks out
    struct Case {
        const char* name;
        void (*make)(const fs::path& file, const std::string& good, const std::string& flipped);
        const char* reason;  // what the WARN line says after the file's name
    };
    std::vector<Case> cases = {
        {"truncated",
         [](const fs::path& f, const std::string& g, const std::string&) {
             Write(f, g.substr(0, g.size() - 5));
         },
         "cannot be deciphered"},
        {"emptied", [](const fs::path& f, const std::string&, const std::string&) { Write(f, ""); },
         "the file is empty"},
        {"byte flipped",
         [](const fs::path& f, const std::string&, const std::string& x) { Write(f, x); },
         "cannot be deciphered"},
        {"random bytes",
         [](const fs::path& f, const std::string&, const std::string&) {
             Write(f, std::string("\x8e\x13\xf0\x42\x99\x01\x7c\xd5\x6a\x3b\xee\x20\x05\xc1\x77\x9f", 16));
         },
         "cannot be deciphered"},
        {"a folder", [](const fs::path& f, const std::string&, const std::string&) { fs::create_directories(f); },
         "cannot be opened (is a folder)"},
    };
    // Wine's CreateSymbolicLinkW reports success and creates no link.
    if (Testing::RunningOnWine())
        std::printf("Wine: CreateSymbolicLinkW creates no link, so the dangling-link case is left out\n");
    else
        cases.push_back({"a dangling link",
                         [](const fs::path& f, const std::string&, const std::string&) {
                             fs::create_symlink(f.parent_path() / "gone.db", f);
                         },
                         "cannot be opened (is a link, which is not followed)"});
#if !defined(_WIN32)
    cases.push_back({"a FIFO",
                     [](const fs::path& f, const std::string&, const std::string&) {
                         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                     },
                     "cannot be opened (is not a regular file)"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::MachineRoot root;
        Engine engine;
        const fs::path file = root.Native(kDatabase);
        fs::create_directories(file.parent_path());
        c.make(file, good, flipped);
        ASSERT_TRUE(engine.Initialize(u""));

        const auto lines = root.LogLines();
        // A file is there: the start-up does not call it missing; the
        // reason follows the start-up.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(std::find(lines.begin(), lines.end(), Testing::LogLine{"WARN ", kNotFound}), lines.end());
        EXPECT_EQ(lines[lines.size() - 2].message, "=== HALVO Engine Started Successfully ===");
        EXPECT_EQ(lines.back().tag, "WARN ");
        const std::string prefix = "Virus database cannot be used: " + Shown() + ": ";
        EXPECT_TRUE(lines.back().message.starts_with(prefix + c.reason)) << lines.back().message;
        EXPECT_TRUE(lines.back().message.ends_with("; no signatures are loaded")) << lines.back().message;

        const auto missing = engine.MissingSignatures();
        ASSERT_TRUE(missing.has_value());
        EXPECT_NE(missing->find(c.reason), std::string::npos) << *missing;
        EXPECT_EQ(engine.Warnings(), std::vector<std::string>{*missing});
        engine.Shutdown();
    }
}

TEST_F(EngineDatabaseTest, AMissingDatabaseKeepsItsOneLine) {
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(Count(kNotFound), 1u);
    EXPECT_TRUE(LinesAfterStart().empty());
    // Asserted before the optional is dereferenced on the next line.
    ASSERT_TRUE(engine_.MissingSignatures().has_value());
    EXPECT_NE(engine_.MissingSignatures()->find("virus.db: not found"), std::string::npos);
}

TEST_F(EngineDatabaseTest, ADatabaseWithoutSignaturesLoadsAndIsWarnedOf) {
    // An empty pattern never matches: such a record is no signature either.
    Testing::InstallDatabase(root_, {{"Empty.Pattern", ""}}, "2.0.0");
    ASSERT_TRUE(engine_.Initialize(u""));
    // The file itself is valid, so its version is logged as loaded although it has nothing to
    // search for.
    EXPECT_EQ(Count("Virus database loaded: 2.0.0"), 1u);
    const auto after = LinesAfterStart();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0],
              (Testing::LogLine{"WARN ", "Virus database " + Shown() + " holds no signatures: nothing can be detected"}));
    ASSERT_TRUE(engine_.MissingSignatures().has_value());

    // An update to signatures clears it; none at all is then refused.
    Testing::InstallDatabase(root_, {{"Trojan.Test", "BAD-BYTES"}}, "2.0.1");
    // The update reads the file just installed over the old one. It has to succeed here, because
    // the refusals below are only meaningful with signatures already loaded.
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_FALSE(engine_.MissingSignatures().has_value());
    EXPECT_TRUE(engine_.Warnings().empty());
    // Two ways of having no signatures: a list without records, and a list whose only record has
    // an empty pattern.
    for (const Testing::Signatures& none : {Testing::Signatures{}, Testing::Signatures{{"Empty", ""}}}) {
        Testing::InstallDatabase(root_, none, "3.0.0");
        EXPECT_FALSE(engine_.UpdateDatabase());
        // The refused file says 3.0.0; staying at 2.0.1 shows that the version is kept together
        // with the signatures.
        EXPECT_EQ(engine_.DatabaseVersion(), "2.0.1");
        EXPECT_FALSE(engine_.MissingSignatures().has_value());
    }
    // One line for each of the two refused files. The 1 in the text is Trojan.Test, still in use.
    EXPECT_EQ(Count("Database update failed: " + Shown() + ": the file holds no "
                    "signatures; the 1 loaded before stay in use"),
              2u);
}

TEST_F(EngineDatabaseTest, AListCutShortKeepsItsWholeRecordsAtStartUpAndIsRefusedByAnUpdate) {
    Write(DatabaseFile(), CutShortDatabase());
    ASSERT_TRUE(engine_.Initialize(u""));
    // The two whole records, under the header's version, with a WARN.
    EXPECT_EQ(engine_.DatabaseVersion(), "1.0.0");
    EXPECT_FALSE(engine_.MissingSignatures().has_value());
    EXPECT_EQ(Count("Virus database incomplete: " + Shown() + ": the record list ends after 2 of 5 records "
                    "(damaged, or read while being written); the records read are used"),
              1u);
    EXPECT_EQ(Count(kNotFound), 0u);
    root_.WriteFile(u"C:\\CutListScan\\two.bin", "xx pattern-two xx");
    EXPECT_TRUE(engine_.ScanFile(u"C:\\CutListScan\\two.bin").infected);
    // An update takes only a whole list; the signatures in use stay.
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_TRUE(engine_.ScanFile(u"C:\\CutListScan\\two.bin").infected);
    EXPECT_EQ(Count("Database update failed: " + Shown() + ": the record list "
                    "ends after 2 of 5 records (damaged, or read while being written)"),
              1u);
}

TEST_F(EngineDatabaseTest, RefusedSignaturesAreWarnedOfAfterTheStartUpLines) {
    Testing::InstallDatabase(root_, {{"Trojan.Test", "BAD-BYTES"}, {"Worm.Test", "WORM-BYTES"}, {"Pup.Test", "PUP"}});
    struct Case {
        std::vector<std::string> refused;
        std::vector<Testing::LogLine> after;
    };
    const Case cases[] = {
        {{}, {}},
        {{"PUP"}, {{"WARN ", "Signature matcher could not compile 1 signature; it is searched one by one"}}},
        {{"PUP", "WORM-BYTES"},
         {{"WARN ", "Signature matcher could not compile 2 signatures; they are searched one by one"}}},
    };
    for (const Case& c : cases) {
        const auto refuses = [&](std::string_view p) {
            return std::find(c.refused.begin(), c.refused.end(), p) != c.refused.end();
        };
        // Both matchers: the portable one serves first, the compiled one may
        // take over.
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>(refuses);
        Detection::TestHooks::SetCompileFault<Detection::PortableMatcher>(refuses);
        std::filesystem::remove(root_.LogFile());
        // The refusals are injected, so a cached matcher would not show them.
        std::filesystem::remove(
            Detection::MatcherCachePath(root_.Native(u"C:\\ProgramData\\Halvo\\Database\\virus.db")));
        ASSERT_TRUE(engine_.Initialize(u""));
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>({});
        Detection::TestHooks::SetCompileFault<Detection::PortableMatcher>({});
        EXPECT_EQ(LinesAfterStart(), c.after);
        EXPECT_FALSE(engine_.MissingSignatures().has_value());
        engine_.Shutdown();
    }
}

// What `halvo db build` asks for: the matcher cache of a database file,
// written before any engine loads it, is what the next load takes; a file
// that cannot be loaded, or a cache that cannot be written, fails with the
// path and the reason.
TEST_F(EngineDatabaseTest, APreparedMatcherCacheIsTakenByTheNextLoad) {
    std::string reason;
    if (!Detection::MatcherCacheSupported()) {
        EXPECT_TRUE(Engine::PrepareMatcherCache(kDatabase, reason));  // this build keeps none
        return;
    }
    // The compiled matcher wins whatever it measures, so that a load from
    // the cache shows: it searches no pattern one by one, while a compile
    // now would refuse them all.
    Detection::TestHooks::SetMatcherChoice(true);
    Testing::InstallDatabase(root_, {{"Trojan.A", "AAAA-BYTES"}, {"Worm.B", "BBBB-BYTES"}});
    const fs::path cache = Detection::MatcherCachePath(root_.Native(kDatabase));
    EXPECT_TRUE(Engine::PrepareMatcherCache(kDatabase, reason)) << reason;
    EXPECT_TRUE(fs::is_regular_file(cache));
    {
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>([](std::string_view) { return true; });
        Detection::VirusDatabase database;
        EXPECT_TRUE(database.Load(kDatabase));
        database.WaitForMatcher();
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>({});
        EXPECT_TRUE(database.CompiledMatcherServes());
        EXPECT_EQ(database.LinearPatternCount(), 0u);
    }
    // A pack beside it shares its matcher: the cache is made for both.
    {
        Common::SignaturePack pack;
        std::vector<std::string> errors;
        ASSERT_TRUE(Common::ParseSignatureText("Wild:0:*:5757??5757\n", Common::SourceForm::Ndb, pack, errors, 1));
        root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\wild.hsp", Common::SerializePack(pack));
        EXPECT_TRUE(Engine::PrepareMatcherCache(kDatabase, reason)) << reason;
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>([](std::string_view) { return true; });
        Detection::VirusDatabase database;
        EXPECT_TRUE(database.Load(kDatabase, nullptr,
                                  Detection::LoadSignaturePacks(u"C:\\ProgramData\\Halvo\\Database").set));
        database.WaitForMatcher();
        Detection::TestHooks::SetCompileFault<Detection::PatternMatcher>({});
        EXPECT_TRUE(database.CompiledMatcherServes());
        EXPECT_EQ(database.LinearPatternCount(), 0u);
        std::string name;
        EXPECT_TRUE(database.FindPattern("..WWxWW..", name));
        EXPECT_EQ(name, "Wild");
        fs::remove(root_.Native(u"C:\\ProgramData\\Halvo\\Database\\wild.hsp"));
    }
    Detection::TestHooks::SetMatcherChoice(std::nullopt);

    EXPECT_FALSE(Engine::PrepareMatcherCache(u"C:\\Nowhere\\virus.db", reason));
    EXPECT_THAT(reason, ::testing::HasSubstr("Nowhere"));
#if !defined(_WIN32)
    fs::remove(cache);
    const fs::path folder = cache.parent_path();
    Testing::GiveToUnprivileged(root_.Path());
    ::chmod(folder.c_str(), 0555);
    EXPECT_TRUE(Testing::RunUnprivileged([&] {
        std::string why;
        EXPECT_FALSE(Engine::PrepareMatcherCache(kDatabase, why));
        EXPECT_THAT(why, ::testing::HasSubstr(cache.string() + ": the matcher cache cannot be written"));
    }));
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(fs::exists(cache));
#endif
}

}  // namespace
}  // namespace Halvo::Core

namespace Halvo::Core {
namespace {

// Signature packs beside virus.db: loaded with it at start-up, reloaded with
// it by an update; one that cannot be used is warned of and the others load.
TEST_F(EngineDatabaseTest, SignaturePacksLoadBesideVirusDbAndAreReloadedWithIt) {
    const auto pack = [](const std::string& ndb) {
        Common::SignaturePack p;
        std::vector<std::string> errors;
        EXPECT_TRUE(Common::ParseSignatureText(ndb, Common::SourceForm::Ndb, p, errors, 1));
        return Common::SerializePack(p);
    };
    Testing::InstallDatabase(root_, {{"Literal.Sig", "LITERAL-BYTES"}}, "4.0.0");
    const std::u16string folder = u"C:\\ProgramData\\Halvo\\Database\\";
    root_.WriteFile(folder + u"one.hsp", pack("Wild.One:0:*:5757??5757\n"));
    std::string damaged = pack("Wild.Damaged:0:*:5858??5858\n");
    damaged[12] ^= 1;
    root_.WriteFile(folder + u"two.hsp", damaged);
    ASSERT_TRUE(engine_.Initialize(u""));
    const std::u16string sample = root_.Own(u"C:\\files\\sample");
    const auto scan = [&](const std::string& content) {
        root_.WriteFile(sample, content);
        return engine_.ScanFile(sample).virusName;
    };
    EXPECT_EQ(scan("..WWxWW.."), "Wild.One");
    EXPECT_EQ(scan("..XXxXX.."), "");
    EXPECT_EQ(scan("LITERAL-BYTES"), "Literal.Sig");
    EXPECT_EQ(engine_.DatabaseVersion(), "4.0.0");  // virus.db's alone
    const auto messages = root_.LogMessages();
    const std::string dir = Platform::Utf16ToUtf8(Platform::CommonAppData()) + "\\Halvo\\Database\\";
    EXPECT_EQ(Count("Signature pack loaded: " + dir + "one.hsp (0 hashes, 1 body signatures, version 0.0.0)"), 1u);
    EXPECT_EQ(Count("Signature pack cannot be used: " + dir +
                    "two.hsp: damaged (its check digest does not match its content)"),
              1u);

    // An update reads both again: the mended pack now loads.
    root_.WriteFile(folder + u"two.hsp", pack("Wild.Mended:0:*:5858??5858\n"));
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(scan("..XXxXX.."), "Wild.Mended");
    EXPECT_EQ(scan("..WWxWW.."), "Wild.One");
    // A pack recorded in the database folder's manifest must match it.
    std::string error;
    ASSERT_TRUE(Common::RecordInManifest(root_.Native(folder + u"two.hsp"), "1.0.0", error)) << error;
    root_.WriteFile(folder + u"two.hsp", pack("Wild.Swapped:0:*:5858??5858\n"));
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(scan("..XXxXX.."), "");
    EXPECT_EQ(scan("..WWxWW.."), "Wild.One");
    root_.WriteFile(folder + u"two.hsp", pack("Wild.Mended:0:*:5858??5858\n"));
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(scan("..XXxXX.."), "Wild.Mended");

    // Packs alone are signatures enough.
    fs::remove(DatabaseFile());
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_EQ(scan("..XXxXX.."), "Wild.Mended");
    engine_.Shutdown();
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.MissingSignatures().has_value());
    EXPECT_EQ(scan("..WWxWW.."), "Wild.One");
}

}  // namespace
}  // namespace Halvo::Core
