// Signature updates fetched from a real HTTP(S) server on loopback: a good
// update is installed and in use by the next scan; every failure leaves each
// installed byte as it was and the engine answering as before; scans running
// during an update see the old signatures or the new ones, never a mix.
#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/update_manifest.h"
#include "core/database_update.h"
#include "core/engine.h"
#include "platform/signing.h"
#include "support/machine_root.h"
#include "support/signature_db.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using Testing::Signatures;

// This is the installed path as the engine knows it. Tests reach the real file through
// root_.Native, so this Windows spelling is used on Linux as well.
constexpr char16_t kDatabase[] = u"C:\\ProgramData\\Halvo\\Database\\virus.db";

// A file that cannot be opened gives an empty string, not an error. Server relies on this when no
// port file has appeared. Binary mode keeps line ends as they are, since callers compare and hash
// exact bytes.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Missing parent folders are created first, so a test can name a new publisher folder without
// preparing it. An existing file is replaced whole, never appended to.
void Write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// GenerateEcdsaKey returns an error value that is false on success, hence EXPECT_FALSE. Each call
// gives a new pair, which is how a test obtains a second key that the configuration does not
// trust.
Platform::EcdsaKeyPair NewKey() {
    Platform::EcdsaKeyPair key;
    EXPECT_FALSE(Platform::GenerateEcdsaKey(key));
    return key;
}

// Lays out a publisher folder: the databases, their manifest and its
// signature by `key`.
void Publish(const fs::path& folder, const Platform::EcdsaKeyPair& key, std::uint64_t sequence,
             const std::vector<std::pair<std::string, std::string>>& files) {
    Common::UpdateManifest manifest;
    manifest.sequence = sequence;
    manifest.created = "2027-01-02T00:00:00Z";
    for (const auto& [name, bytes] : files) {
        Write(folder / name, bytes);
        // Size and hash come from the same bytes that were just written, so a published folder
        // starts out consistent. Tests that need a mismatch make it afterwards or have the server
        // make it.
        manifest.files.push_back({name, "x", bytes.size(), Platform::Sha256Of(bytes)});
    }
    const std::string text = Common::FormatManifest(manifest);
    std::string error;
    // The signature covers exactly this text, and the same string is written to manifest.json
    // below. Formatting the manifest a second time, or editing the file later, would risk bytes
    // the signature does not cover.
    const auto signature = Common::SignManifest(text, key, error);
    // ASSERT_TRUE needs a function returning void and leaves only Publish, not the calling test.
    // The test is still marked failed, but it goes on without a manifest in the folder.
    ASSERT_TRUE(signature) << error;
    Write(folder / "manifest.json", text);
    Write(folder / "manifest.sig", *signature);
}

// The test server (update_server.py beside this test's source). On Linux
// the test starts it for its own process; a Windows test program cannot
// start a Linux program under Wine, so scripts/test-windows.sh starts one and
// names it in HALVO_TEST_UPDATE_SERVER (its address) and
// HALVO_TEST_UPDATE_ROOT (the folder it serves, as a Windows path).
class Server {
public:
    // A server of this process's own below `root`; empty `root`: the one of
    // the environment (Windows).
    explicit Server(const fs::path& root, bool tls = false) {
#if defined(_WIN32)
        (void)root;
        (void)tls;
        const char* address = std::getenv("HALVO_TEST_UPDATE_SERVER");
        const char* served = std::getenv("HALVO_TEST_UPDATE_ROOT");
        // Returning early leaves base_ empty. Running() then reports false and the fixture skips
        // its tests instead of failing them.
        if (address == nullptr || served == nullptr) return;
        base_ = address;
        root_ = served;
#else
        root_ = root;
        const fs::path portFile = root / "port";
        // The server gets the folder to serve, the file for its port, and this process's id. The
        // paths are in single quotes so that the shell keeps one with spaces as one argument.
        std::string command = "python3 '" HALVO_TEST_SOURCE_DIR "/update_server.py' '" + root.string() + "' '" +
                              portFile.string() + "' " + std::to_string(::getpid());
        if (tls) command += " '" + (root / "cert.pem").string() + "' '" + (root / "key.pem").string() + "'";
        // The trailing & makes the shell return at once, so the status checked next says only that
        // the shell ran. A missing python3 shows up later, as a port file that never appears.
        command += " >/dev/null 2>&1 &";
        if (std::system(command.c_str()) != 0) return;
        // Waits at most 200 times 25 ms, which is 5 s, and stops as soon as the port file exists.
        // If it never does, the port reads as empty and base_ stays empty.
        for (int i = 0; i < 200 && !fs::exists(portFile); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string port = ReadAll(portFile);
        if (!port.empty()) base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
#endif
    }
    bool Running() const { return !base_.empty(); }
    // The folder it serves.
    const fs::path& Root() const { return root_; }
    // The first part of the path chooses how the server behaves and the rest names the folder.
    // Url("ok", "T/installed") gives base_ followed by /ok/T/installed, so one published folder
    // can be served well or badly without being copied.
    std::string Url(const std::string& mode, const std::string& folder) const {
        return base_ + "/" + mode + "/" + folder;
    }

private:
    fs::path root_;
    std::string base_;
};

// One server is shared by the whole suite, while each test gets its own publisher folder, machine
// root and engine. The usual order is Publish, Configure, Initialize, UpdateDatabase, then
// Answers. To change the configuration a test writes it and starts the engine again.
class EngineUpdateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#if defined(_WIN32)
        server_ = new Server({});
        serverRoot_ = new fs::path(server_->Root());
        // The folder belongs to whoever started the server and other test programs may be using
        // it, so TearDownTestSuite must not delete it.
        ownRoot_ = false;
#else
        // The process id in the name keeps test programs running at the same time out of each
        // other's folders.
        serverRoot_ = new fs::path(fs::temp_directory_path() / ("halvo-update-" + std::to_string(::getpid())));
        fs::create_directories(*serverRoot_);
        // The folder has to exist before this, because the constructor expects the port file to
        // appear inside it.
        server_ = new Server(*serverRoot_);
#endif
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // With the error code argument a failed removal does not throw, so cleaning up cannot end
        // the test program.
        if (ownRoot_) fs::remove_all(*serverRoot_, ec);
        delete server_;
        delete serverRoot_;
    }

    void SetUp() override {
        if (!server_->Running())
            GTEST_SKIP() << "no test HTTP server: python3 could not start one (on Windows, "
                            "scripts/test-windows.sh starts it and names it in HALVO_TEST_UPDATE_SERVER)";
        // Unique below the server's folder, which on Windows every test
        // program of the run shares.
        name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        publisher_ = *serverRoot_ / name_;
        // Every test begins with a working old database, so a failed update has something to
        // preserve and Answers() has a known starting value.
        Testing::InstallDatabase(root_, oldSignatures_, "1.0.0");
    }
    // This also runs after a failed ASSERT or a skip, and after tests that have already shut the
    // engine down. Shutdown therefore has to be harmless when repeated.
    void TearDown() override { engine_.Shutdown(); }

    fs::path DatabaseFolder() const { return root_.Native(kDatabase).parent_path(); }

    // config.json pointing at `server`, trusting `key`.
    void Configure(const std::string& server, const Platform::EcdsaKeyPair& key, nlohmann::json extra = {}) {
        // Automatic updates are off so that an update happens only when a test asks for one. The
        // short timeout keeps the case with the slow server from holding up the run.
        nlohmann::json update = {{"autoUpdate", false},
                                 {"updateServer", server},
                                 {"trustedKeys", {Common::FormatPublicKey(key.publicKey)}},
                                 {"timeout", 3}};
        // Entries of `extra` replace the defaults of the same name, as {"autoUpdate", true} does
        // in the test of automatic updates. The default argument is a null JSON value, which has
        // no items, so the loop is then skipped.
        for (auto& [k, v] : extra.items()) update[k] = v;
        root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", nlohmann::json{{"update", update}}.dump());
    }

    // Every file of the database folder with its bytes.
    std::vector<std::pair<std::string, std::string>> Installed() const {
        std::vector<std::pair<std::string, std::string>> files;
        // The matcher cache is left out because it is written in the background and may change
        // without any update. Everything else counts, so a leftover temporary file would also make
        // two snapshots differ.
        for (const auto& entry : fs::directory_iterator(DatabaseFolder()))
            if (entry.path().filename() != "virus.db.matcher")
                files.emplace_back(entry.path().filename().string(), ReadAll(entry.path()));
        // Directory iteration has no fixed order. Sorting lets two snapshots be compared with a
        // plain ==.
        std::sort(files.begin(), files.end());
        return files;
    }

    // What the engine answers for the two probe contents.
    std::string Answers() {
        // The two names are joined by a bar, and a content that is not detected gives an empty
        // name. The old database therefore answers "Old.Test|" and the new one
        // "Old.Test|New.Test".
        const auto old = engine_.ScanBuffer("....OLD-SIGNATURE....", u"old.bin");
        const auto fresh = engine_.ScanBuffer("....NEW-SIGNATURE....", u"new.bin");
        return old.virusName + "|" + fresh.virusName;
    }

    static inline fs::path* serverRoot_ = nullptr;
    static inline Server* server_ = nullptr;
    static inline bool ownRoot_ = true;
    const Signatures oldSignatures_ = {{"Old.Test", "OLD-SIGNATURE"}};
    // The new set contains the old one. The first half of Answers() must therefore stay the same
    // through any update, and only the second half tells the databases apart.
    const Signatures newSignatures_ = {{"Old.Test", "OLD-SIGNATURE"}, {"New.Test", "NEW-SIGNATURE"}};
    std::string name_;
    fs::path publisher_;
    Testing::MachineRoot root_;
    // Declared after root_ and so destroyed before it: the engine is gone before the machine root
    // it works in.
    Engine engine_;
};

TEST_F(EngineUpdateTest, AnUpdateIsInstalledAndInUseByTheNextScan) {
    const auto key = NewKey();
    Publish(publisher_, key, 7, {{"virus.db", Testing::MakeDatabase(newSignatures_, "2.0.0")}});
    Configure(server_->Url("ok", name_), key);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(Answers(), "Old.Test|");

    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(Answers(), "Old.Test|New.Test");
    EXPECT_EQ(engine_.DatabaseVersion(), "2.0.0");
    // The text must name both the sequence and the exact address, so a message that dropped either
    // would fail here.
    EXPECT_NE(engine_.LastUpdateText().find("fetched sequence 7 from " + server_->Url("ok", name_)),
              std::string::npos)
        << engine_.LastUpdateText();
    EXPECT_EQ(ReadAll(DatabaseFolder() / "manifest.json"), ReadAll(publisher_ / "manifest.json"));
    const auto history = engine_.ReportHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].type, "DatabaseUpdate");

    // Asked again, the server has nothing newer: nothing is fetched.
    ASSERT_TRUE(engine_.UpdateDatabase());
    // The publisher still offers sequence 7, which is now installed. This must count as success,
    // not as a failure to update.
    EXPECT_NE(engine_.LastUpdateText().find("up to date"), std::string::npos) << engine_.LastUpdateText();

    // The installed database is checked at every start: one byte changed is
    // refused, and the next update puts it right.
    engine_.Shutdown();
    std::string bytes = ReadAll(DatabaseFolder() / "virus.db");
    // Flipping one bit always changes the byte and leaves the file size alone, so a check of the
    // size would not notice it.
    bytes[bytes.size() / 2] ^= 0x10;
    Write(DatabaseFolder() / "virus.db", bytes);
    // Initialize succeeds although the database is refused. The engine starts, and
    // MissingSignatures() carries the reason.
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_TRUE(engine_.MissingSignatures().has_value());
    EXPECT_NE(engine_.MissingSignatures()->find("virus.db does not match its manifest"), std::string::npos)
        << *engine_.MissingSignatures();
    // The server offers the same sequence 7 that gave "up to date" above. The installed file no
    // longer matches, so an equal sequence number alone must not end the update here.
    ASSERT_TRUE(engine_.UpdateDatabase());
    EXPECT_EQ(Answers(), "Old.Test|New.Test");
}

TEST_F(EngineUpdateTest, EveryFailureLeavesTheInstalledFilesAndTheEngineAsTheyWere) {
    const auto key = NewKey();
    const auto stranger = NewKey();
    const std::string fresh = Testing::MakeDatabase(newSignatures_, "2.0.0");
    struct Case {
        const char* name;
        std::string mode;       // how the server answers
        std::string folder;     // the publisher folder below the server
        std::string reason;     // in the failure's text
    };
    Publish(publisher_ / "good", key, 5, {{"virus.db", fresh}});
    Publish(publisher_ / "stranger", stranger, 5, {{"virus.db", fresh}});
    Publish(publisher_ / "old", key, 2, {{"virus.db", fresh}});
    // 2 << 20 is 2097152 bytes, twice the 1048576 that maxDownloadSize 1 allows. The content is no
    // database at all, but the size limit has to be the reason given.
    Publish(publisher_ / "big", key, 5, {{"virus.db", std::string(2 << 20, 'x')}});
    // A manifest changed after it was signed.
    Publish(publisher_ / "edited", key, 5, {{"virus.db", fresh}});
    {
        std::string text = ReadAll(publisher_ / "edited" / "manifest.json");
        // The searched text is 13 characters long and only its last digit changes, so the manifest
        // stays well formed. manifest.sig is left alone and still belongs to sequence 5.
        text.replace(text.find("\"sequence\": 5"), 13, "\"sequence\": 6");
        Write(publisher_ / "edited" / "manifest.json", text);
    }
#if defined(_WIN32)
    // The wording of connection errors differs between the systems, so the expected fragments do
    // too. Only the timeout text is the same on both.
    const std::string refused = "could not connect", cut = "the body ended after", slow = "timed out";
#else
    const std::string refused = "127.0.0.1 port 9", cut = "transfer closed with", slow = "timed out";
#endif
    const std::vector<Case> cases = {
        {"server down", "", "", refused},
        {"no such folder", "ok", "nothing-here", "the server answered 404"},
        {"server error", "status500", "good", "the server answered 500"},
        {"cut short", "cut", "good", cut},
        {"slow", "slow", "good", slow},
        {"tampered database", "tamper", "good", "its SHA-256 differs from the manifest's"},
        {"edited manifest", "ok", "edited", "the signature does not match the manifest"},
        {"unknown key", "ok", "stranger", "which is not trusted"},
        {"older sequence", "ok", "old", "older than the installed 3; refused (no rollback)"},
        {"too large", "ok", "big", "more than the 1048576 allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The machine has sequence 3 installed from this publisher.
        Publish(publisher_ / "installed", key, 3, {{"virus.db", Testing::MakeDatabase(oldSignatures_, "1.0.0")}});
        // The good server comes first, so that sequence 3 is installed by a real update. That
        // gives the "older sequence" case, which offers 2, something to be older than.
        Configure(server_->Url("ok", name_ + "/installed"), key);
        ASSERT_TRUE(engine_.Initialize(u""));
        ASSERT_TRUE(engine_.UpdateDatabase());
        engine_.Shutdown();
        // Taken after the shutdown, so it records the state the failing update starts from. It is
        // compared below with the folder while the engine is running again.
        const auto before = Installed();

        // The case without a mode needs an address where nothing answers, so it goes to port 9 on
        // this machine instead of the test server.
        const std::string url = c.mode.empty() ? "http://127.0.0.1:9/x" : server_->Url(c.mode, name_ + "/" + c.folder);
        Configure(url, key, {{"maxDownloadSize", 1}});
        ASSERT_TRUE(engine_.Initialize(u""));
        EXPECT_FALSE(engine_.UpdateDatabase());
        EXPECT_EQ(Answers(), "Old.Test|");
        EXPECT_EQ(engine_.DatabaseVersion(), "1.0.0");
        EXPECT_EQ(Installed(), before);
        const std::string text = engine_.LastUpdateText();
        EXPECT_NE(text.find("failed: "), std::string::npos) << text;
        if (!c.reason.empty()) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        const auto messages = root_.LogMessages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.starts_with("Database update failed: ");
        }));
        engine_.Shutdown();
    }
}

// Eight threads scan in a loop while the main thread updates, so ScanBuffer must bear being called
// during UpdateDatabase. The test counts answers that neither database could give.
TEST_F(EngineUpdateTest, ScansDuringAnUpdateSeeTheOldSignaturesOrTheNewNeverAMix) {
    const auto key = NewKey();
    Publish(publisher_, key, 1, {{"virus.db", Testing::MakeDatabase(newSignatures_, "2.0.0")}});
    Configure(server_->Url("ok", name_), key);
    ASSERT_TRUE(engine_.Initialize(u""));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> scanners;
    for (int t = 0; t < 8; ++t)
        scanners.emplace_back([&] {
            while (!stop) {
                const std::string answer = Answers();
                // An update may land between the two scans of one Answers() call. That still gives
                // an accepted answer, since both databases detect the old content. Something like
                // "|New.Test" or "|" would mean that a scan saw a half-changed set.
                if (answer != "Old.Test|" && answer != "Old.Test|New.Test") ++bad;
            }
        });
    // EXPECT and not ASSERT: returning here would destroy threads that have not been joined, which
    // ends the program.
    EXPECT_TRUE(engine_.UpdateDatabase());
    // Keeps the scanners going for a while after the update has returned, so the new signatures
    // are also used by many threads at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Has to come before the joins, because the scanners loop until they see it.
    stop = true;
    for (auto& t : scanners) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(Answers(), "Old.Test|New.Test");
}

TEST_F(EngineUpdateTest, AutomaticUpdatesArriveByThemselvesAtTheInterval) {
    const auto key = NewKey();
    Publish(publisher_, key, 1, {{"virus.db", Testing::MakeDatabase(newSignatures_, "2.0.0")}});
    // A thousandth of an hour: 3.6 s.
    Configure(server_->Url("ok", name_), key, {{"autoUpdate", true}, {"updateInterval", 0.001}});
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls instead of sleeping for the interval, so a quick machine finishes soon after 3.6 s and
    // a slow one has up to 60 s. The check after the loop decides the result.
    while (Answers() != "Old.Test|New.Test" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Answers(), "Old.Test|New.Test");
    // It is recorded like an update asked for.
    const auto deadlineForEntry = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The new signatures can be in use before the history entry is written, so the entry gets a
    // wait of its own.
    while (engine_.ReportHistory().empty() && std::chrono::steady_clock::now() < deadlineForEntry)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(engine_.ReportHistory().size(), 1u);
    EXPECT_EQ(engine_.ReportHistory()[0].type, "DatabaseUpdate");
}

TEST_F(EngineUpdateTest, AnInstallCutShortAtAnyStepStillLoads) {
    // The states a crash can leave, in install order: a pending manifest and
    // no file renamed; the file renamed, the manifest not yet.
    const auto key = NewKey();
    const std::string fresh = Testing::MakeDatabase(newSignatures_, "2.0.0");
    Publish(publisher_ / "installed", key, 3, {{"virus.db", Testing::MakeDatabase(oldSignatures_, "1.0.0")}});
    Publish(publisher_ / "next", key, 4, {{"virus.db", fresh}});
    Configure(server_->Url("ok", name_ + "/installed"), key);
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_TRUE(engine_.UpdateDatabase());
    engine_.Shutdown();
    const fs::path db = DatabaseFolder();
    // copy_file fails if the target exists, so this also shows that the completed update above
    // left no pending manifest behind.
    fs::copy_file(publisher_ / "next" / "manifest.json", db / "manifest.pending.json");
    fs::copy_file(publisher_ / "next" / "manifest.sig", db / "manifest.pending.sig");

    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(Answers(), "Old.Test|");  // the old file, matching the old manifest
    engine_.Shutdown();

    // Stands in for the rename of the database. virus.db is now the file of sequence 4 while
    // manifest.json still describes sequence 3, so only the pending manifest matches it.
    Write(db / "virus.db", fresh);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(Answers(), "Old.Test|New.Test");  // the new file, matching the pending one
    // ... which the start has made the installed manifest.
    EXPECT_FALSE(fs::exists(db / "manifest.pending.json"));
    EXPECT_EQ(ReadAll(db / "manifest.json"), ReadAll(publisher_ / "next" / "manifest.json"));
}

TEST_F(EngineUpdateTest, HttpsTrustsACertificateOnlyThroughTheSetting) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows trusts the certificates of its own store only (no certificate file setting)";
#endif
    // A certificate of the test's own for 127.0.0.1, and a server using it.
    const fs::path tlsRoot = *serverRoot_ / (name_ + "-tls");
    fs::create_directories(tlsRoot);
    // The address must be in subjectAltName, since clients check a numeric host against that
    // entry. -nodes leaves the key without a passphrase, so the server can load it unattended. The
    // file names are the ones Server passes on.
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                             (tlsRoot / "key.pem").string() + "' -out '" + (tlsRoot / "cert.pem").string() +
                             "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
    Server tls(tlsRoot, true);
    ASSERT_TRUE(tls.Running());
    const std::string url = tls.Url("ok", "pub");
    const auto key = NewKey();
    Publish(tlsRoot / "pub", key, 1, {{"virus.db", Testing::MakeDatabase(newSignatures_, "2.0.0")}});

    // The signing key is trusted in both halves of the test, so the certificate is the only thing
    // that can make the first update fail and the second succeed.
    Configure(url, key);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_NE(engine_.LastUpdateText().find("certificate"), std::string::npos) << engine_.LastUpdateText();
    EXPECT_EQ(Answers(), "Old.Test|");
    engine_.Shutdown();

    // The certificate is self-signed, so naming the file itself as the authority is enough to
    // accept the connection.
    Configure(url, key, {{"caFile", (tlsRoot / "cert.pem").string()}});
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_TRUE(engine_.UpdateDatabase()) << engine_.LastUpdateText();
    EXPECT_EQ(Answers(), "Old.Test|New.Test");
}

#if !defined(_WIN32)
TEST_F(EngineUpdateTest, AnUpdaterKilledAtAnyMomentLeavesDatabasesThatLoad) {
    const auto key = NewKey();
    const std::string oldDb = Testing::MakeDatabase(oldSignatures_, "1.0.0");
    Publish(publisher_ / "one", key, 1, {{"virus.db", oldDb}});
    Publish(publisher_ / "two", key, 2, {{"virus.db", Testing::MakeDatabase(newSignatures_, "2.0.0")}});
    const fs::path folder = DatabaseFolder();
    // The child calls FetchAndInstall directly, without an engine, so the source is filled by hand
    // with what the configuration would otherwise supply.
    UpdateSource source;
    source.server = server_->Url("ok", name_ + "/two");
    source.keys = {key.publicKey};
    source.http.maxBytes = 1 << 20;
    source.http.timeout = std::chrono::seconds(5);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Sequence 1 installed, then an updater to sequence 2 killed after
        // 0 to 60 ms (a whole update takes some 10 to 30 ms here).
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The database and its manifest go in directly, without manifest.sig. A child killed
        // before it did anything leaves just this state, and the engine must still load it.
        Write(folder / "virus.db", oldDb);
        fs::copy_file(publisher_ / "one" / "manifest.json", folder / "manifest.json");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must leave through _exit. Returning would run the rest of the test a
            // second time, and a normal exit would run the parent's cleanup handlers in the copy.
            FetchAndInstall(source, folder);
            ::_exit(0);
        }
        // The product modulo 60000 spreads the delays without random numbers: round 1 waits 7919
        // microseconds, round 7 waits 55433, and round 8 wraps round to 3352. The same moments are
        // tried in each run.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7919) % 60000));
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure that it is gone before the engine reads the folder, and
        // keeps forty dead processes from piling up.
        int status = 0;
        ::waitpid(child, &status, 0);

        ASSERT_TRUE(engine_.Initialize(u""));
        // The message reads the optional only when the check has failed, which is exactly when it
        // holds a value.
        EXPECT_FALSE(engine_.MissingSignatures().has_value()) << *engine_.MissingSignatures();
        const std::string answers = Answers();
        EXPECT_TRUE(answers == "Old.Test|" || answers == "Old.Test|New.Test") << answers;
        (answers == "Old.Test|" ? sawOld : sawNew)++;
        // The next update puts sequence 2 in place whatever the round left.
        Configure(source.server, key);
        // The configuration was written while the engine was running, so the engine is started
        // again to take it up.
        engine_.Shutdown();
        ASSERT_TRUE(engine_.Initialize(u""));
        // This must also succeed in rounds where the killed child had already put sequence 2 in
        // place and nothing is left to fetch.
        EXPECT_TRUE(engine_.UpdateDatabase()) << engine_.LastUpdateText();
        EXPECT_EQ(Answers(), "Old.Test|New.Test");
        // Nor does anything the killed updater was writing stay behind (the
        // matcher cache, written in the background, has temporary files of
        // its own).
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("virus.db.matcher")) {
                EXPECT_EQ(name.find(".tmp-"), std::string::npos) << entry.path();
            }
        }
        engine_.Shutdown();
        // Without this the next round would start its engine with this round's update settings,
        // while the first round had none.
        fs::remove(root_.Native(u"C:\\ProgramData\\Halvo\\config.json"));
    }
    // How many rounds end either way depends on the speed of the machine, so the counts are
    // printed and not checked.
    std::printf("killed updaters: %d left the old database, %d the new one\n", sawOld, sawNew);
}

TEST_F(EngineUpdateTest, AFullDiskLeavesTheInstalledFilesAsTheyWere) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path folder = DatabaseFolder();
    // Mounting over the folder hides the database that SetUp put there. The folder is empty until
    // the first update below fills it.
    const std::string mount = "mount -t tmpfs -o size=512k tmpfs '" + folder.string() + "'";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
    struct Unmount {
        std::string folder;
        // Runs on every way out of the test, including a failed ASSERT, so the mount does not
        // outlive it.
        ~Unmount() { (void)std::system(("umount '" + folder + "'").c_str()); }
    } unmount{folder.string()};
    const auto key = NewKey();
    Publish(publisher_ / "installed", key, 3, {{"virus.db", Testing::MakeDatabase(oldSignatures_, "1.0.0")}});
    // A database of 400 KiB, which the 512 KiB file system cannot hold
    // beside the one in place and the ballast.
    Signatures many = newSignatures_;
    for (int i = 0; i < 12000; ++i) many.push_back({"Filler." + std::to_string(i), "FILLER-" + std::to_string(i)});
    Publish(publisher_ / "big", key, 4, {{"virus.db", Testing::MakeDatabase(many, "2.0.0")}});
    // Guards what the test depends on: if the format became more compact, the file might fit and
    // the update would not run out of space.
    ASSERT_GT(fs::file_size(publisher_ / "big" / "virus.db"), 300000u);
    Configure(server_->Url("ok", name_ + "/installed"), key);
    ASSERT_TRUE(engine_.Initialize(u""));
    ASSERT_TRUE(engine_.UpdateDatabase()) << engine_.LastUpdateText();
    engine_.Shutdown();
    {
        std::ofstream ballast(folder / "ballast", std::ios::binary);
        const std::string block(4096, 'x');
        // 40 blocks of 4096 bytes are 160 KiB, which leaves less than 352 KiB of the 512 for the
        // new database. The loop also ends if a write fails.
        for (int i = 0; i < 40 && ballast.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
        }
    }
    const auto before = Installed();

    Configure(server_->Url("ok", name_ + "/big"), key);
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_FALSE(engine_.UpdateDatabase());
    EXPECT_NE(engine_.LastUpdateText().find("No space left on device"), std::string::npos) << engine_.LastUpdateText();
    EXPECT_EQ(Answers(), "Old.Test|");
    EXPECT_EQ(Installed(), before);
}
#endif

// What an updater killed before it could clean up leaves: only regular
// files named as the updater names its temporary files, and older than the
// update that looks, are removed; links, newer files and every other name
// stay.
TEST(LeftoverTemporariesTest, OnlyTheUpdatersOwnOldTemporaryFilesGo) {
    Testing::MachineRoot root;
    const fs::path folder = root.Path() / "db";
    const fs::path outside = root.Path() / "elsewhere.bin";
    Write(outside, "not ours");
    // Both accepted endings appear here: six letters or digits, and three numbers joined by
    // hyphens. Database files have a leading dot, while the two pending manifest files have none.
    const std::vector<std::string> ours = {".virus.db.tmp-Ab12Cd", ".extra.hsp.tmp-zzzzzz",
                                           ".virus.db.tmp-1234-5-678901", "manifest.pending.json.tmp-a1B2c3",
                                           "manifest.pending.sig.tmp-Q9w8E7"};
    // Most of these miss the pattern by one detail: eight characters instead of six, a letter
    // among the numbers, no leading dot, or no file name before ".tmp-".
    const std::vector<std::string> others = {"virus.db", "notes.tmp-Ab12Cd", ".virus.db.tmp-toolong7",
                                             ".virus.db.tmp-12-x-3", "virus.db.tmp-Ab12Cd", "..tmp-Ab12Cd",
                                             ".manifest.json.tmp-Ab12Cd", "manifest.json"};
    for (const auto& name : ours) Write(folder / name, "leftover");
    for (const auto& name : others) Write(folder / name, "kept");
    // The limit lies a second ahead so that the files just written count as older even where file
    // times are coarse.
    const auto before = fs::file_time_type::clock::now() + std::chrono::seconds(1);
    // Written after the update began: a download of another that is running.
    Write(folder / ".virus.db.tmp-Fresh1", "being written");
    fs::last_write_time(folder / ".virus.db.tmp-Fresh1", before + std::chrono::seconds(5));
    // Its name and age both fit the pattern, so only its being a directory keeps it. The link
    // below is likewise kept only for being a link, though its target is an old regular file.
    fs::create_directory(folder / ".virus.db.tmp-Dir123");
#if !defined(_WIN32)
    fs::create_symlink(outside, folder / ".virus.db.tmp-Link12");
#endif
    auto removed = RemoveLeftoverTemporaries(folder, before);
    // The function returns the names it removed in no promised order, so both lists are sorted
    // before they are compared.
    std::sort(removed.begin(), removed.end());
    auto expected = ours;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(fs::exists(folder / ".virus.db.tmp-Fresh1"));
    EXPECT_TRUE(fs::is_directory(folder / ".virus.db.tmp-Dir123"));
#if !defined(_WIN32)
    EXPECT_TRUE(fs::is_symlink(folder / ".virus.db.tmp-Link12"));
#endif
    EXPECT_EQ(ReadAll(outside), "not ours");
}

TEST(UpdateServerAddressTest, PlainHttpOnlyToThisMachine) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://updates.example.org/halvo", true}, {"http://127.0.0.1:8080/x", true},
        {"http://127.12.0.1/x", true},               {"http://localhost:80", true},
        {"http://[::1]:8080/", true},                {"http://10.0.0.1/x", false},
        {"http://127.0.0.1.example.org/", false},    {"http://updates.example.org/", false},
        {"ftp://127.0.0.1/", false},                 {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& [address, allowed] : cases) {
        std::string error;
        EXPECT_EQ(CheckServerAddress(address, error), allowed) << address << ": " << error;
    }
}

}  // namespace
}  // namespace Halvo::Core
