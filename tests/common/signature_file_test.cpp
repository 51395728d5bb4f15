/*
 * Checks the signature database format from three sides: hand-built plaintext against the parser,
 * the serializer against the parser, and enciphered files against the loaders. The plaintext is an
 * 8-byte header with version and record count, followed by the records, with numbers stored low
 * byte first. Small helpers build these bytes without the serializer, so an error shared by
 * serializer and parser cannot cancel itself out. The whole plaintext is then enciphered with
 * AES-256-CBC to form the file.
 */
#include "common/signature_file.h"

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "detection/virus_database.h"
#include "platform/crypto.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Common {
namespace {

using namespace std::string_literals;
using Detection::VirusDatabase;

// Shifts make the byte order independent of the machine: 10203 is 0x27DB and becomes DB 27 00 00.
std::string U32(std::uint32_t v) {
    std::string s;
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return s;
}
std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Lays out a 2-byte name length, the name, a 4-byte pattern length, the pattern, and three 4-byte
// attributes a, a+1 and a+2. A record with a one-letter name and a one-byte pattern thus takes
// 2+1+4+1+12 = 20 bytes.
std::string Record(const std::string& name, const std::string& pattern, std::uint32_t a = 0) {
    return U16(static_cast<std::uint16_t>(name.size())) + name + U32(static_cast<std::uint32_t>(pattern.size())) +
           pattern + U32(a) + U32(a + 1) + U32(a + 2);
}
// The count is passed separately from the records, so tests can make it disagree with what
// follows.
std::string Header(std::uint32_t version, std::uint32_t count) { return U32(version) + U32(count); }

// The 40-byte example: version 1.2.3, one record Trojan.Test = 4D 5A 90, attributes 1, 2, 3.
const std::string kExample = Header(10203, 1) + Record("Trojan.Test", "\x4D\x5A\x90", 1);

// Cross-checks the cipher against the openssl tool, which Windows lacks
// (the Windows cipher is checked against the same tool's output in the
// platform's crypto tests).
TEST(SignatureFile, OpensslEncipheredExampleLoads) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX only: shells out to the openssl tool";
#endif
    // The header takes 8 bytes and the record 2+11+4+3+12 = 32, which gives 40.
    ASSERT_EQ(kExample.size(), 40u);
    Testing::MachineRoot root;
    const auto plain = root.WriteFile((root.Path() / "plain.bin").u16string(), kExample);
    const auto db = root.Path() / "virus.db";
    const std::string command = "openssl enc -aes-256-cbc -K " HALVO_DB_KEY_HEX " -iv " HALVO_DB_IV_HEX " -in '" +
                                plain.string() + "' -out '" + db.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The padding fills the 40 bytes up to the next multiple of 16, which is 48.
    EXPECT_EQ(std::filesystem::file_size(db), 48u);
    // With key and IV fixed, the cipher gives the same bytes each time, so the two files can be
    // compared directly.
    EXPECT_EQ(Testing::ReadFileBytes(db), EncipherDatabase(kExample));

    VirusDatabase database;
    ASSERT_TRUE(database.Load(db.u16string()));
    EXPECT_EQ(database.GetVersion(), "1.2.3");
    EXPECT_EQ(database.RecordCount(), 1u);
    std::string name;
    // The dots on both sides show that a pattern is found inside other data, not just as the whole
    // of it.
    EXPECT_TRUE(database.FindPattern("..\x4D\x5A\x90..", name));
    EXPECT_EQ(name, "Trojan.Test");

    SignatureFile file;
    std::string error;
    ASSERT_TRUE(ReadDatabaseFile(db.u16string(), file, error));
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].name, "Trojan.Test");
    EXPECT_EQ(file.records[0].pattern, "\x4D\x5A\x90");
    EXPECT_EQ(file.records[0].attributes, (std::array<std::uint32_t, 3>{1, 2, 3}));
}

TEST(SignatureFile, VersionText) {
    EXPECT_EQ(VersionText(10203), "1.2.3");
    // The last two pairs of decimal digits are the second and third parts, and the rest is the
    // first: 1234567 splits into 123, 45 and 67.
    EXPECT_EQ(VersionText(1234567), "123.45.67");
    EXPECT_EQ(VersionText(0), "0.0.0");
    EXPECT_EQ(VersionText(std::numeric_limits<std::uint32_t>::max()), "429496.72.95");

    EXPECT_EQ(ParseVersionText("1.2.3"), 10203u);
    EXPECT_EQ(ParseVersionText("123.45.67"), 1234567u);
    EXPECT_EQ(ParseVersionText("429495.99.99"), 4294959999u);
    // 429496.72.96 would be 4294967296, one more than 32 bits can hold, so it is refused rather
    // than wrapped to 0.
    for (const char* bad : {"", "1.2", "1.2.3.4", "1.100.0", "1.0.100", "a.b.c", "1..2", "429496.72.96",
                            "-1.0.0", "1.2.3 ", "99999999999.0.0"})
        EXPECT_EQ(ParseVersionText(bad), std::nullopt) << bad;
}

TEST(SignatureFile, ParseKeepsWhatTheRulesKeep) {
    // Names lists the records that are kept, while read counts those that used up the header's N.
    // In the duplicate case N is 2: both A records are read, one is kept, and B is not reached.
    struct Case {
        const char* what;
        std::string plain;
        bool ok;
        std::vector<std::string> names;
        std::uint32_t read;
    } cases[] = {
        {"shorter than the header", "\x01\x02\x03"s, false, {}, 0},
        {"exactly the header", Header(10203, 0), true, {}, 0},
        {"N = 0 ignores what follows", Header(1, 0) + Record("A", "a"), true, {}, 0},
        {"N larger than present", Header(1, 5) + Record("A", "a") + Record("B", "b"), true, {"A", "B"}, 2},
        {"bytes after the N-th record", Header(1, 1) + Record("A", "a") + Record("B", "b"), true, {"A"}, 1},
        {"pattern runs past the end", Header(1, 3) + Record("A", "a") + U16(1) + "B" + U32(99) + "bb", true, {"A"}, 1},
        {"name runs past the end", Header(1, 2) + Record("A", "a") + U16(40) + "Bxx", true, {"A"}, 1},
        {"attributes cut short", Header(1, 2) + Record("A", "a") + Record("B", "b").substr(0, 12), true, {"A"}, 1},
        {"duplicate names count towards N", Header(1, 2) + Record("A", "1") + Record("A", "2") + Record("B", "3"),
         true, {"A"}, 2},
        {"empty pattern and empty name are kept", Header(1, 2) + Record("E", "") + Record("", "x"), true, {"E", ""}, 2},
    };
    for (const Case& c : cases) {
        SignatureFile file;
        // Damage after the header is not a failure: parsing stops there and keeps the complete
        // records before it. Just a plaintext shorter than the header returns false.
        ASSERT_EQ(ParseDatabasePlaintext(c.plain, file), c.ok) << c.what;
        std::vector<std::string> names;
        for (const auto& r : file.records) names.push_back(r.name);
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(file.recordsRead, c.read) << c.what;
    }
    SignatureFile dup;
    ParseDatabasePlaintext(Header(1, 2) + Record("A", "1") + Record("A", "2"), dup);
    EXPECT_EQ(dup.records[0].pattern, "1");  // the first one stays
}

TEST(SignatureFile, AbsurdCountReservesOnlyWhatTheFileCanHold) {
    SignatureFile file;
    ASSERT_TRUE(ParseDatabasePlaintext(Header(1, 0xFFFFFFFF) + Record("A", "a"), file));
    EXPECT_EQ(file.records.size(), 1u);
    // After the 8-byte header 20 bytes remain, and even a record with empty name and pattern needs
    // 18, so one fits. Reserving by the stated count would ask for over four billion records.
    EXPECT_LE(file.records.capacity(), 4u);
}

TEST(SignatureFile, SerializeRoundTrips) {
    // These records cover NUL bytes inside a pattern, an empty pattern, a name outside ASCII, and
    // a pattern of 300 bytes, whose length needs more than one byte.
    std::vector<SignatureRecord> records = {{"X", "\0\0abc"s, {7, 8, 9}}, {"Y", "", {}}, {"Zé", std::string(300, 'z'), {}}};
    const std::string plain = SerializeDatabasePlaintext(4294959999u, records);
    SignatureFile file;
    ASSERT_TRUE(ParseDatabasePlaintext(plain, file));
    EXPECT_EQ(file.versionNumber, 4294959999u);
    ASSERT_EQ(file.records.size(), 3u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(file.records[i].name, records[i].name);
        EXPECT_EQ(file.records[i].pattern, records[i].pattern);
        EXPECT_EQ(file.records[i].attributes, records[i].attributes);
    }
    EXPECT_EQ(DecipherDatabase(EncipherDatabase(plain)), plain);
    // The name length is stored in 16 bits, so 65535 is the longest; 65536 would be written as 0,
    // and the serializer throws instead.
    EXPECT_THROW(SerializeDatabasePlaintext(1, {{std::string(65536, 'n'), "p", {}}}), std::length_error);
}

TEST(SignatureFile, BadFilesFailWithTheFileNamed) {
    Testing::MachineRoot root;
    // The enciphered example is 48 bytes, three blocks. The cases below cut it to 47 or replace
    // its last block, which spoils the padding check; the 3-byte plaintext deciphers correctly and
    // fails later for lack of a header.
    const std::string good = EncipherDatabase(kExample);
    struct Case {
        const char* what;
        std::optional<std::string> bytes;  // nullopt: no file
        const char* reason;
    } cases[] = {
        {"missing", std::nullopt, "cannot be opened"},
        {"empty", ""s, "empty"},
        {"not a multiple of 16", good.substr(0, 47), "cannot be deciphered"},
        {"damaged last block", good.substr(0, 32) + std::string(16, 'x'), "cannot be deciphered"},
        {"plaintext shorter than a header", EncipherDatabase("\x01\x02\x03"), "too short"},
    };
    for (const Case& c : cases) {
        const std::u16string path = u"C:\\db\\virus.db";
        // Removes the file of the case before, so each case sees just its own bytes or no file.
        std::filesystem::remove(root.Native(path));
        if (c.bytes) root.WriteFile(path, *c.bytes);
        VirusDatabase database;
        std::string reason;
        EXPECT_FALSE(database.Load(path, &reason)) << c.what;
        // A failed load leaves the version at 0.0.0, the same as a database that was never loaded.
        EXPECT_EQ(database.GetVersion(), "0.0.0") << c.what;
        EXPECT_NE(reason.find("C:\\db\\virus.db"), std::string::npos) << c.what << ": " << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    }
    // A folder in place of the file.
    root.MakeFolder(u"C:\\dir.db");
    VirusDatabase database;
    // A folder exists at that path but cannot be read as a file, so the load must fail; the reason
    // argument may be left out.
    EXPECT_FALSE(database.Load(u"C:\\dir.db"));
}

TEST(SignatureFile, OtherKeyDoesNotDecipher) {
    Testing::MachineRoot root;
    Platform::AesKey otherKey;
    otherKey.fill(0x11);
    Platform::AesIv iv;
    // Turns the hex text into bytes, two digits each: for k = 1 it reads the digits at 2 and 3.
    for (std::size_t k = 0; k < iv.size(); ++k)
        iv[k] = static_cast<std::uint8_t>(std::stoi(std::string(HALVO_DB_IV_HEX).substr(2 * k, 2), nullptr, 16));
    // IV and plaintext are those of the valid example, so the key alone causes the refusal. All
    // inputs are fixed, so the outcome of the padding check does not vary between runs.
    const auto db = root.WriteFile(u"C:\\other.db", Platform::Aes256CbcEncrypt(otherKey, iv, kExample));
    VirusDatabase database;
    EXPECT_FALSE(database.Load(db.u16string()));
    EXPECT_EQ(database.GetVersion(), "0.0.0");
}

}  // namespace
}  // namespace Halvo::Common
