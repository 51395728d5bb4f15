// The halvo host's signature tool, starter database, scan and update
// commands, run as a user would run them.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/signature_file.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace {

// Drives the built halvo binary through the shell and judges it mainly by its exit status, stdout
// and stderr. A test writes its inputs through root_, runs one or more commands and checks the
// Outcome of each. GoogleTest builds a new fixture per test, so tests do not share root_, but
// later runs inside one test see the files that earlier runs left. The statuses expected here are
// 0 for success, 1 for a scan that finds a threat and 2 for an error.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class HalvoCliTest : public ::testing::Test {
protected:
    Halvo::Testing::MachineRoot root_;

    // Runs halvo with `args` (shell words) in the test's machine root.
    Outcome Halvo(const std::string& args) const {
        // Both capture files are overwritten by the next run, so their contents are returned as
        // strings and an earlier Outcome stays valid.
        const auto out = root_.Path() / "stdout.txt";
        const auto err = root_.Path() / "stderr.txt";
        // args goes in unquoted so that the shell splits it into words; callers must quote
        // whatever has to stay one word or holds backslashes.
        const std::string command = "'" HALVO_BINARY "' " + args + " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int rc = std::system(command.c_str());
        // Exit codes lie in 0 to 255, so -1 cannot be mistaken for one when the shell did not exit
        // normally.
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Halvo::Testing::ReadFileBytes(out),
                Halvo::Testing::ReadFileBytes(err)};
    }
    // The quotes keep a path with spaces as one shell word; a path that itself holds a single
    // quote would end the word early.
    std::string At(const char* name) const { return "'" + (root_.Path() / name).string() + "'"; }
};

TEST_F(HalvoCliTest, BuildInfoAndList) {
    // Covers a comment line, a blank line, the short name:hex form and the longer form with two
    // fields before the hex, which is in mixed case.
    root_.WriteFile((root_.Path() / "sigs.txt").u16string(),
                    "# test signatures\nTrojan.One:4d5a90\n\nWorm.Two:0:*:00FF00ff\n");
    Outcome r = Halvo("db build " + At("sigs.txt") + " -o " + At("out.db") + " --version 3.2.1");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Halvo("db info " + At("out.db"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Version: 3.2.1\nSignatures: 2\n");
    r = Halvo("db list " + At("out.db"));
    // The second column is the pattern length in bytes, not hex digits: 4d5a90 gives 3 and
    // 00FF00ff gives 4.
    EXPECT_EQ(r.out, "Trojan.One\t3\nWorm.Two\t4\n");

    // The file is what the engine loads.
    Halvo::Common::SignatureFile file;
    std::string error;
    ASSERT_TRUE(Halvo::Common::ReadDatabaseFile((root_.Path() / "out.db").u16string(), file, error));
    // The explicit length is needed because the pattern starts with a zero byte; without it the
    // expected string would be empty.
    EXPECT_EQ(file.records[1].pattern, std::string("\x00\xff\x00\xff", 4));
}

TEST_F(HalvoCliTest, BadSourceLineWritesNothing) {
    // The first line is valid on purpose: one bad line must stop the whole build, not just drop
    // its own signature.
    root_.WriteFile((root_.Path() / "sigs.txt").u16string(), "Good:4d5a\nWild:4d??5a\n");
    const Outcome r = Halvo("db build " + At("sigs.txt") + " -o " + At("out.db"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("line 2: wildcards are not supported"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "out.db"));
    EXPECT_EQ(Halvo("db build " + At("sigs.txt") + " -o " + At("out.db") + " --version 1.100.0").status, 2);
    EXPECT_EQ(Halvo("db build " + At("missing.txt") + " -o " + At("out.db")).status, 2);
}

TEST_F(HalvoCliTest, ACutRecordListIsAnErrorOfDbInfo) {
    std::string plain = Halvo::Common::SerializeDatabasePlaintext(
        10000, {{"Sig.One", "pattern-one", {}}, {"Sig.Two", "pattern-two", {}}});
    // Changed before enciphering, so the file still deciphers and only the count disagrees with
    // the two records present.
    plain[4] = 5;  // the header announces 5 records
    root_.WriteFile((root_.Path() / "cut.db").u16string(), Halvo::Common::EncipherDatabase(plain));
    const Outcome r = Halvo("db info " + At("cut.db"));
    EXPECT_EQ(r.status, 2);
    // What could be read still goes to stdout, with the announced count added, while the error
    // goes to stderr.
    EXPECT_EQ(r.out, "Version: 1.0.0\nSignatures: 2\nAnnounced: 5\n");
    EXPECT_NE(r.err.find("cut.db: the record list ends after 2 of 5 records"), std::string::npos) << r.err;
}

TEST_F(HalvoCliTest, PatternsShorterThanFourBytesAreWarnedOf) {
    root_.WriteFile((root_.Path() / "sigs.txt").u16string(), "One:41\nThree:414243\nFour:41424344\n");
    // Warnings must appear even with -q and leave the status at 0.
    const Outcome r = Halvo("db build -q " + At("sigs.txt") + " -o " + At("out.db"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(": One: a pattern of 1 byte matches in most files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Three: a pattern of 3 bytes matches in most files"), std::string::npos) << r.err;
    // Four bytes is the first length without a warning, so the name must not appear at all.
    EXPECT_EQ(r.err.find("Four"), std::string::npos) << r.err;
}

TEST_F(HalvoCliTest, SizesAreRefusedWhenNegativeOrTooLarge) {
    root_.WriteFile((root_.Path() / "a.exe").u16string(), "clean");
    // 17179869184G is 2^34 times 2^30, which is 2^64, one more than an unsigned 64-bit integer
    // holds. The inner quotes carry the leading space of " -1" through the shell.
    for (const char* size : {"-1", "-5K", " -1", "+3", "99999999999999999999", "17179869184G"}) {
        const Outcome r = Halvo(std::string("scan --max-filesize '") + size + "' " + At("a.exe"));
        EXPECT_EQ(r.status, 2) << size << ": " << r.out << r.err;
    }
    // A valid size on the same file succeeds, which shows that the refusals above come from the
    // size.
    EXPECT_EQ(Halvo("scan --max-filesize 1K " + At("a.exe")).status, 0);
}

TEST_F(HalvoCliTest, HelpNamesWhatOptionsTakeInWords) {
    for (const char* command : {"scan", "quick", "call", "serve", "db build", "db info", "quarantine restore",
                                "update"}) {
        const Outcome r = Halvo(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0) << command;
        // The leading spaces make the type names match only at the start of a word, so " INT" is
        // not found inside "UINT".
        for (const char* raw : {" TEXT", " UINT", " INT", " FLOAT", ":NONNEGATIVE", " in [", "REQUIRED"})
            EXPECT_EQ(r.out.find(raw), std::string::npos) << command << " shows " << raw << ":\n" << r.out;
    }
}

TEST_F(HalvoCliTest, MalformedOrForeignDatabasesGetAClearError) {
    root_.WriteFile((root_.Path() / "junk.db").u16string(), "0123456789abcdef0123456789abcdef");
    Outcome r = Halvo("db info " + At("junk.db"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("junk.db: cannot be deciphered"), std::string::npos) << r.err;
    // A missing file must be told apart from one that exists but cannot be deciphered.
    r = Halvo("db list " + At("nothing.db"));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("nothing.db: cannot be opened"), std::string::npos) << r.err;
}

TEST_F(HalvoCliTest, StarterDatabaseIsInstalledAndDetectsEicar) {
    root_.WriteFile(u"C:\\Users\\Public\\eicar.com", Halvo::Testing::EicarTestFile());
    root_.WriteFile(u"C:\\Users\\Public\\fine.exe", "MZ just a program");
    Outcome r = Halvo("scan 'C:\\Users\\Public'");
    EXPECT_EQ(r.status, 1) << r.err;
    // No database was put in place beforehand, so this first scan has to install one before it can
    // detect anything.
    EXPECT_NE(r.err.find("installed the starter database"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("C:\\Users\\Public\\eicar.com: EICAR-Test-File (severity 2)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Threats found: 1"), std::string::npos);

    // Relies on the database left by the scan above; a clean file now gives 0, and the install
    // message must not come back.
    r = Halvo("scan 'C:\\Users\\Public\\fine.exe'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err.find("starter"), std::string::npos);  // installed once only
    EXPECT_EQ(Halvo("scan 'C:\\Users\\Public\\nothing.exe'").status, 2);
}

TEST_F(HalvoCliTest, StarterDatabaseNeverReplacesAnExistingOne) {
    // Must come before the first command, since the point is that a database already in place is
    // kept; version 7.0.0 in the output shows that it was.
    Halvo::Testing::InstallDatabase(root_, {{"Mine", "MINE"}}, "7.0.0");
    const Outcome r = Halvo("health");
    EXPECT_EQ(r.err.find("starter"), std::string::npos);
    EXPECT_NE(r.out.find("Database version: 7.0.0"), std::string::npos) << r.out;
}

TEST_F(HalvoCliTest, UpdateReportsSuccessAndFailure) {
    Halvo::Testing::InstallDatabase(root_, {{"Mine", "MINE"}}, "7.0.1");
    Outcome r = Halvo("update");
    EXPECT_EQ(r.status, 0) << r.err;
    // Having nothing to fetch still counts as success, and 7.0.1 shows that the installed file was
    // read.
    EXPECT_EQ(r.out,
              "Signature update: no publisher key is trusted, so nothing was fetched; the databases on disk "
              "were reloaded\n"
              "Virus database loads: version 7.0.1 (checked the file; no service running)\n");
    // Overwrites the installed database, so the same command that just succeeded now fails on
    // loading it.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db", "garbage");
    r = Halvo("update");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("database update failed"), std::string::npos) << r.err;
}

}  // namespace
