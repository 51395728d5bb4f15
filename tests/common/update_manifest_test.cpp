// The signed update format: what a signature proves, what a manifest may
// name, and how an installed database is checked against its manifest.
#include "common/update_manifest.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signing.h"

namespace Halvo::Common {
namespace {

namespace fs = std::filesystem;

// A manifest signed with OpenSSL by `halvo db sign`: every build must accept
// it (the Windows build verifies it with its own library).
constexpr char kManifest[] =
    "{\"format\":\"halvo-update-manifest\",\"formatVersion\":1,\"sequence\":9,"
    "\"created\":\"2027-01-02T00:00:00Z\",\"files\":[]}\n";
// The last line holds 128 hex digits, the 64 bytes of a P-256 signature. The tests below find them
// by position, so the layout matters to them as well as to the parser.
constexpr char kSignature[] =
    "halvo-update-signature 1\n"
    "key 20fef7b2e80f23ce\n"
    "ecdsa-p256-sha256 3128e6fb06a24a0f39814cfd6deba2b23d722d5dea7a11674fe550240a686853"
    "410b2c1ce65214c2546b2a7712fd13b8a1161456dc380bb5dd69eabb2eba224c\n";
// The 130 hex digits are 65 bytes: the 04 that marks an uncompressed point, then 32 bytes of X and
// 32 of Y.
constexpr char kPublicKey[] =
    "halvo-update-key p256 040c247f05633444ab38e16967df50cbd086590ef993fb4cce66016f3df3ffb5bce694934b96b885"
    "35986c4ec9220eacc6150e9073965dedb3f8ef6492416e69d6";

// Failure is recorded with EXPECT because gtest's ASSERT macros need a function returning void.
// The caller then goes on with a value-initialised key, but the test has already failed.
Platform::EcdsaPublicKey Key(const char* text) {
    std::string error;
    const auto key = ParsePublicKey(text, error);
    EXPECT_TRUE(key) << error;
    return key.value_or(Platform::EcdsaPublicKey{});
}

TEST(UpdateSignatureTest, OnlyTheExactManifestSignedByATrustedKeyPasses) {
    const auto publisher = Key(kPublicKey);
    Platform::EcdsaKeyPair other;
    // The call returns something that tests true on error, hence ASSERT_FALSE for success.
    ASSERT_FALSE(Platform::GenerateEcdsaKey(other));
    std::string edited = kManifest;
    // The first '9' in the manifest is the sequence number, so the edited text is still
    // well-formed JSON, now with sequence 8.
    edited[edited.find('9')] = '8';
    std::string badSig = kSignature;
    // Counting back from the end come the newline, the last digit and then this one, a '4' that
    // becomes '0'. The result is still valid hex, so the file parses and the failure comes from
    // the signature check itself.
    badSig[badSig.size() - 3] = badSig[badSig.size() - 3] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string manifest, signature;
        std::vector<Platform::EcdsaPublicKey> trusted;
        const char* error;  // empty: valid
    };
    // The expected texts tell the stages apart: the length limit, the file's layout, the lookup of
    // the key, and the signature itself. Cutting at 80 characters leaves the first two lines whole
    // and only 16 of the 128 signature digits.
    const std::vector<Case> cases = {
        {"as signed", kManifest, kSignature, {publisher}, ""},
        {"among other keys", kManifest, kSignature, {other.publicKey, publisher}, ""},
        {"one byte of the manifest changed", edited, kSignature, {publisher}, "does not match the manifest"},
        {"one digit of the signature changed", kManifest, badSig, {publisher}, "does not match the manifest"},
        {"key not trusted", kManifest, kSignature, {other.publicKey}, "which is not trusted"},
        {"no key trusted", kManifest, kSignature, {}, "which is not trusted"},
        {"not a signature file", kManifest, "hello\n", {publisher}, "not a signature file"},
        {"signature cut", kManifest, std::string(kSignature).substr(0, 80), {publisher}, "not a signature file"},
        {"overlong", kManifest, std::string(5000, 'a'), {publisher}, "longer than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const bool ok = VerifyManifest(c.manifest, c.signature, c.trusted, error);
        // An empty expected text doubles as the flag for a case that must pass.
        EXPECT_EQ(ok, std::string(c.error).empty()) << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }

    // A key of this build signs what it verifies.
    std::string error;
    const auto signature = SignManifest(kManifest, other, error);
    ASSERT_TRUE(signature) << error;
    EXPECT_TRUE(VerifyManifest(kManifest, *signature, {other.publicKey}, error)) << error;
    // The private key must survive being written as text and parsed again.
    const auto reread = ParsePrivateKey(FormatPrivateKey(other), error);
    ASSERT_TRUE(reread) << error;
    EXPECT_EQ(reread->privateKey, other.privateKey);
}

TEST(UpdateSignatureTest, APointOffTheCurveIsNoKey) {
    auto key = Key(kPublicKey);
    key[64] ^= 1;  // Y no longer belongs to X
    const std::string signature = std::string(kSignature);
    Platform::EcdsaSignature value{};
    // The hex starts after the last space in the file; taking exactly 128 digits leaves out the
    // final newline.
    const auto hex = FromHex(signature.substr(signature.rfind(' ') + 1, 128));
    ASSERT_TRUE(hex);
    // The copy has no bound of its own: it fits because 128 digits decode to the 64 bytes of a
    // P-256 signature.
    std::copy(hex->begin(), hex->end(), reinterpret_cast<char*>(value.data()));
    // The intact key must pass first, which shows that the refusal below comes from the altered
    // point and not from the way the signature was decoded.
    EXPECT_TRUE(Platform::VerifyEcdsa(Key(kPublicKey), kManifest, value));
    EXPECT_FALSE(Platform::VerifyEcdsa(key, kManifest, value));
}

TEST(UpdateManifestTest, AManifestNamesPlainFilesOnceWithTheirSizeAndHash) {
    const std::string sha(64, 'a');
    // The sequence is pasted in as raw JSON text, so a case can pass a negative number or a quoted
    // string as easily as a plain one.
    const auto manifest = [&](const std::string& files, const std::string& sequence = "1") {
        return "{\"format\":\"halvo-update-manifest\",\"formatVersion\":1,\"sequence\":" + sequence +
               ",\"created\":\"2027-01-02T00:00:00Z\",\"files\":[" + files + "]}";
    };
    const auto file = [&](const std::string& name, const std::string& hash) {
        return "{\"name\":\"" + name + "\",\"size\":3,\"sha256\":\"" + hash + "\"}";
    };
    std::string error;
    const auto good = ParseManifest(manifest(file("virus.db", sha) + "," + file("extra.hsb", sha)), error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->files.size(), 2u);
    // Formatting the parsed manifest and parsing it again must keep the files and their order.
    EXPECT_EQ(ParseManifest(FormatManifest(*good), error)->files[1].name, "extra.hsb");

    // The second member is text the error must contain, mostly the path of the offending field.
    // Names with a folder part, a drive or a leading dot are refused, and so are names the update
    // folder uses itself, such as manifest.json. The doubled escaping in "C:\\\\x.db" reaches the
    // parser as a JSON escape for one backslash.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {manifest(file("../virus.db", sha)), "files[0].name"},
        {manifest(file("/etc/passwd", sha)), "files[0].name"},
        {manifest(file("C:\\\\x.db", sha)), "files[0].name"},
        {manifest(file(".hidden", sha)), "files[0].name"},
        {manifest(file("manifest.json", sha)), "files[0].name"},
        {manifest(file("trusted-keys.txt", sha)), "files[0].name"},
        {manifest(file("a.db", sha) + "," + file("a.db", sha)), "listed twice"},
        {manifest(file("a.db", "xyz")), "files[0].sha256"},
        {manifest(file("a.db", sha), "-1"), "sequence"},
        {manifest(file("a.db", sha), "\"7\""), "sequence"},
        {"[1,2]", "not a JSON object"},
        {"{\"format\":\"other\"}", "format"},
    };
    for (const auto& [text, where] : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseManifest(text, error));
        EXPECT_NE(error.find(where), std::string::npos) << error;
    }
}

class InstalledManifestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name and the fixture's address keep folders apart when tests run side by
        // side.
        folder_ = fs::temp_directory_path() /
                  ("halvo-manifest-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                   "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    void Write(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on file
        // before the next check reads them.
        std::ofstream(folder_ / name, std::ios::binary | std::ios::trunc) << bytes;
    }
    // Describes virus.db as if it held `bytes`, without writing that file. Tests can therefore let
    // the file and its manifest disagree.
    void WriteManifest(const std::string& name, const std::string& bytes) {
        UpdateManifest m;
        m.created = "2027-01-02T00:00:00Z";
        m.files.push_back({"virus.db", "1.0.0", bytes.size(), Platform::Sha256Of(bytes)});
        Write(name, FormatManifest(m));
    }
    fs::path folder_;
};

TEST_F(InstalledManifestTest, AFileIsCheckedAgainstTheInstalledOrThePendingManifest) {
    Write("virus.db", "new bytes");
    // An empty result means there is no objection to the file; otherwise it holds the reason.
    EXPECT_FALSE(CheckAgainstManifest(folder_, "virus.db"));  // no manifest: loads as it is

    WriteManifest("manifest.json", "new bytes");
    EXPECT_FALSE(CheckAgainstManifest(folder_, "virus.db"));
    EXPECT_FALSE(CheckAgainstManifest(folder_, "other.db"));  // not listed

    // Still nine bytes long, so the size agrees and only the hash can tell the difference.
    Write("virus.db", "new bytez");
    auto problem = CheckAgainstManifest(folder_, "virus.db");
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("its SHA-256 is"), std::string::npos) << *problem;
    // Eight bytes against the nine recorded: the size is what gets reported this time.
    Write("virus.db", "new byte");
    problem = CheckAgainstManifest(folder_, "virus.db");
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("8 bytes where the manifest says 9"), std::string::npos) << *problem;

    // An install under way: the file may already be the pending manifest's.
    WriteManifest("manifest.pending.json", "new byte");
    EXPECT_FALSE(CheckAgainstManifest(folder_, "virus.db"));

    // A damaged manifest is no reason to trust the file.
    Write("manifest.json", "{\"format\":");
    // The pending manifest still matches "new byte", yet the file is refused: a manifest.json that
    // cannot be read is not passed over in favour of the pending one.
    problem = CheckAgainstManifest(folder_, "virus.db");
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("manifest.json is damaged"), std::string::npos) << *problem;
}

}  // namespace
}  // namespace Halvo::Common
