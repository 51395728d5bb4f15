// The engine's quarantine: what it logs and counts, the pipe's answers with
// real items, the expiry at start-up and real-time protection's action.
#if defined(_WIN32)
#include <process.h>
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine.h"
#include "common/signature_file.h"
#include "core/commands.h"
#include "ipc/ipc_server.h"
#include "platform/file_attributes.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/machine_root.h"
#include "support/quarantine_store.h"

namespace Halvo::Core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a real engine against files planted under a test machine root and checks quarantine from
// four sides: reply text, log messages, item count and the files on disk. The fixture installs a
// signature database before a test starts the engine, because detection depends on it. Requests
// reach the engine either by direct call or as JSON through the pipe's answer function, with or
// without a client's rights attached. Items made in one step are restored, deleted or expired in
// later ones, so the order of statements inside a test matters.
constexpr std::string_view kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class EngineQuarantineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database holds one signature, whose pattern is the test string itself. Its name,
        // "EICAR-Test-File", is what later comes back as threatName and virusName.
        const std::string plain = Common::SerializeDatabasePlaintext(
            10203, {Common::SignatureRecord{"EICAR-Test-File", std::string(kEicar), {}}});
        root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db", Common::EncipherDatabase(plain));
    }
    // Also runs for a test that never started the engine or has already shut it down, so Shutdown
    // must accept an engine that is not running.
    void TearDown() override { engine_.Shutdown(); }

    // The configuration has to be on disk before Initialize; an empty one writes no file. A failed
    // ASSERT_TRUE here returns from this function only: the test is marked failed, but its body
    // carries on.
    void Start(std::string_view config = "") {
        if (!config.empty()) root_.WriteFile(u"C:\\ProgramData\\Halvo\\config.json", config);
        ASSERT_TRUE(engine_.Initialize(u""));
    }

    // Passes no client rights, so nothing is refused on their account. The reply is returned as
    // raw text for exact comparison; nlohmann::json sorts object keys, which is why "error" and
    // "id" come before "success" in the expected strings.
    std::string Answer(const json& request) {
        return Ipc::AnswerRequest(request.dump(),
                                  [this](const json& r) { return ProcessCommand(engine_, r); });
    }

    // Compares whole messages, not parts of them. The log is read again on each call, so a test
    // can poll this while the engine is still writing.
    bool Logged(const std::string& message) const {
        const auto lines = root_.LogMessages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }

    Testing::MachineRoot root_;
    // Declared after root_ so that it is destroyed first, while the root it works in still exists.
    Engine engine_;
};

TEST_F(EngineQuarantineTest, PipeRoundTripAnswersByteForByteAndHealthCountsTheItems) {
    Start();
    // The accented letter takes the name through the UTF-16, native and UTF-8 conversions; a plain
    // ASCII name would not exercise them.
    const fs::path file = root_.WriteFile(u"C:\\Users\\Public\\caf\u00e9.com", kEicar);
    // What the item keeps of the file's protection, and gives back.
#if defined(_WIN32)
    constexpr std::uint32_t kAttributes = Platform::kFileAttributeHidden | Platform::kFileAttributeArchive;
    constexpr std::uint32_t kMode = 0;  // Windows has no permission bits
    // The call returns an error code, so false means the attributes were set.
    ASSERT_FALSE(Platform::WriteFileAttributes(file, kAttributes));
#else
    constexpr std::uint32_t kAttributes = Platform::kFileAttributeNormal;
    // Octal; the list reply prints it in decimal, 7*64 + 5*8 + 4 = 492. It is set by chmod because
    // the mode at creation depends on the umask.
    constexpr std::uint32_t kMode = 0754;
    ::chmod(file.c_str(), kMode);
#endif
    const fs::path clean = root_.WriteFile(u"C:\\Users\\Public\\clean.exe", "nothing");
    // The same path in UTF-8, where the accented letter is the two bytes c3 a9. Replies and log
    // messages use this form.
    const std::string path = "C:\\Users\\Public\\caf\xc3\xa9.com";

    // Without "force" the engine checks the file itself and refuses one in which it finds nothing.
    EXPECT_EQ(Answer({{"command", "quarantine"}, {"params", {{"path", "C:\\Users\\Public\\clean.exe"}}}}),
              R"({"error":"C:\\Users\\Public\\clean.exe: no threat is detected in it, so it was not quarantined","success":false})");
    EXPECT_TRUE(fs::exists(clean));

    // The id is not known beforehand, so it is taken from the parsed reply and then put into the
    // exact text expected.
    const json quarantined = json::parse(Answer({{"command", "quarantine"}, {"params", {{"path", path}}}}));
    ASSERT_TRUE(quarantined.value("success", false)) << quarantined.dump();
    const std::string id = quarantined.at("id");
    EXPECT_EQ(quarantined.dump(), R"({"id":")" + id + R"(","success":true})");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(Logged("Quarantined: " + path));
    EXPECT_EQ(engine_.GetSystemHealth().quarantinedItems, 1u);

    // The quarantine time cannot be predicted either; it is read from the engine and spliced into
    // the expected list below.
    const auto items = engine_.QuarantineItems();
    ASSERT_EQ(items.size(), 1u);
    // The native path depends on where the test root lies. Dumping it as JSON below adds the
    // quotes and escapes its backslashes, if it has any.
    const std::string native = Platform::Utf16ToUtf8(Platform::NativeToWide(file));
    // Raw strings take no escapes, so the two bytes of the accented letter sit in an ordinary
    // literal between two raw ones. The size, 68, is the length of kEicar, and the hash is that of
    // the same bytes.
    EXPECT_EQ(Answer({{"command", "getQuarantineList"}}),
              R"({"items":[{"attributes":)" + std::to_string(kAttributes) + R"(,"id":")" + id +
                  R"(","mode":)" + std::to_string(kMode) + R"(,"nativePath":)" + json(native).dump() +
                  R"(,"originalPath":"C:\\Users\\Public\\caf)" "\xc3\xa9" R"(.com","quarantineTime":)" +
                  std::to_string(items[0].quarantineTime) +
                  R"(,"sha256":"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f","size":68,)"
                  R"("threatName":"EICAR-Test-File"}],"success":true})");

    // Forced, a clean file goes too.
    const json forced = json::parse(
        Answer({{"command", "quarantine"}, {"params", {{"path", "C:\\Users\\Public\\clean.exe"}, {"force", true}}}}));
    ASSERT_TRUE(forced.value("success", false)) << forced.dump();
    EXPECT_EQ(engine_.GetSystemHealth().quarantinedItems, 2u);

    // With no destination the item returns to its original path, and its contents and protection
    // must come back too.
    EXPECT_EQ(Answer({{"command", "restore"}, {"params", {{"id", id}}}}),
              R"({"path":"C:\\Users\\Public\\caf)" "\xc3\xa9" R"(.com","success":true})");
    EXPECT_EQ(Testing::ReadFileBytes(file), kEicar);
#if defined(_WIN32)
    std::error_code ec;
    EXPECT_EQ(Platform::ReadFileAttributes(file, ec), kAttributes) << ec.message();
#else
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_mode also carries the file type; the mask keeps the permission, set-id and sticky bits,
    // so the result can equal 0754.
    EXPECT_EQ(st.st_mode & 07777, kMode);
#endif
    EXPECT_EQ(engine_.GetSystemHealth().quarantinedItems, 1u);
    // A restore takes the item out of the store, so its id is unknown the second time.
    EXPECT_EQ(Answer({{"command", "restore"}, {"params", {{"id", id}}}}),
              R"({"error":"no quarantined item has the id )" + id + R"(","success":false})");

    const std::string cleanId = forced.at("id");
    EXPECT_EQ(Answer({{"command", "deleteQuarantined"}, {"params", {{"id", cleanId}}}}), R"({"success":true})");
    EXPECT_EQ(engine_.GetSystemHealth().quarantinedItems, 0u);
    EXPECT_EQ(Answer({{"command", "getQuarantineList"}}), R"({"items":[],"success":true})");
    EXPECT_TRUE(Logged("Deleted from quarantine: " + cleanId));
}

TEST_F(EngineQuarantineTest, RestoreToAnotherPlaceAndOverwriteOnlyWhenAsked) {
    Start();
    root_.WriteFile(u"C:\\a.com", kEicar);
    const std::string id = engine_.QuarantineFile(u"C:\\a.com", false).entry.id;
    root_.WriteFile(u"C:\\b.com", "taken");
    json request = {{"command", "restore"}, {"params", {{"id", id}, {"destination", "C:\\b.com"}}}};
    // The message contains a closing parenthesis followed by a quote, which would end a plain raw
    // string early; hence the x delimiter.
    EXPECT_EQ(Answer(request),
              R"x({"error":"C:\\b.com: a file of that name exists; it is replaced only when asked to (overwrite)","success":false})x");
    // The same request is sent again with one field added. That it succeeds shows the refused
    // attempt kept the item.
    request["params"]["overwrite"] = true;
    EXPECT_EQ(Answer(request), R"({"path":"C:\\b.com","success":true})");
    EXPECT_EQ(Testing::ReadFileBytes(root_.Native(u"C:\\b.com")), kEicar);
}

// A pipe client as the server sees it: lacking the server's rights or not,
// and the places it could write itself.
struct FakeClient {
    // Empty means the client lacks nothing; otherwise the text is the reason given after "Refused:
    // ".
    std::optional<std::string> shortfall;
    std::vector<std::pair<std::filesystem::path, bool>> writesAsked;
    bool mayWrite = true;
    // Acting as the client: the error it gives, how often it began and
    // ended, and whether the destination held the restored name each time
    // it began.
    std::error_code actError;
    int actBegun = 0, actEnded = 0;
    // While this is empty, nothing is recorded in watchedExists.
    std::filesystem::path watched;
    std::vector<bool> watchedExists;

    // The callbacks capture this object by pointer, so it must outlive the returned rights and
    // stay where it is. They read the fields when called, so a test can change mayWrite or
    // actError after building the rights.
    Ipc::ClientRights Rights() {
        return {[this] { return shortfall; },
                [this](const std::filesystem::path& file, bool replace) -> std::optional<std::string> {
                    // Recorded before the answer is chosen, so refused questions count as well.
                    writesAsked.emplace_back(file, replace);
                    if (mayWrite) return std::nullopt;
                    return "the client may not create files in " + file.parent_path().string();
                },
                [this] {
                    // A failed start returns before the count goes up, so actBegun and actEnded
                    // can still match without an end for it.
                    if (actError) return actError;
                    ++actBegun;
                    if (!watched.empty()) watchedExists.push_back(std::filesystem::exists(watched));
                    return std::error_code();
                },
                [this] { ++actEnded; }};
    }
};

TEST_F(EngineQuarantineTest, AClientWithoutTheServersRightsIsRefusedWhatActsWithThem) {
    Start();
    root_.WriteFile(u"C:\\a.com", kEicar);
    // The direct call carries no client rights, so the item can be made although the client falls
    // short.
    const std::string id = engine_.QuarantineFile(u"C:\\a.com", false).entry.id;
    root_.WriteFile(u"C:\\victim.com", "kept");
    FakeClient client;
    client.shortfall = "the client runs at medium integrity, below the server's high";
    const Ipc::ClientRights rights = client.Rights();
    const auto ask = [&](const json& request) {
        // Naming the handler type selects the form of AnswerRequest that hands the client's rights
        // on; they reach ProcessCommand as its third argument.
        return Ipc::AnswerRequest(request.dump(), Ipc::ClientCommandHandler([&](const json& r, const Ipc::ClientRights& c) {
                                      return ProcessCommand(engine_, r, &c);
                                  }),
                                  rights);
    };
    const std::string refused =
        R"({"error":"Refused: the client runs at medium integrity, below the server's high","success":false})";
    // Overwriting is refused even at the item's own place, the third request. A restore with
    // neither a destination nor overwrite is not in this list and is expected to succeed further
    // down.
    for (const json& request : {
             json{{"command", "quarantine"}, {"params", {{"path", "C:\\victim.com"}, {"force", true}}}},
             json{{"command", "restore"}, {"params", {{"id", id}, {"destination", "C:\\victim.com"}}}},
             json{{"command", "restore"}, {"params", {{"id", id}, {"overwrite", true}}}},
             json{{"command", "deleteQuarantined"}, {"params", {{"id", id}}}},
             json{{"command", "updateDatabase"}},
             json{{"command", "optimize"}},
         })
        EXPECT_EQ(ask(request), refused) << request.dump();
    // The refusals must also have had no effect: the victim keeps its contents and the item is
    // still in the store.
    EXPECT_EQ(Testing::ReadFileBytes(root_.Native(u"C:\\victim.com")), "kept");
    ASSERT_EQ(engine_.QuarantineItems().size(), 1u);
    // What acts with no rights of the server's still runs.
    EXPECT_NE(ask({{"command", "getQuarantineList"}}).find("\"success\":true"), std::string::npos);
    // An unknown command gets its usual error instead of a refusal.
    EXPECT_EQ(ask({{"command", "unknownThing"}}), R"({"error":"Unknown command","success":false})");
    // A plain restore puts the item back where it was.
    EXPECT_EQ(ask({{"command", "restore"}, {"params", {{"id", id}}}}), R"({"path":"C:\\a.com","success":true})");
}

TEST_F(EngineQuarantineTest, ARestoreOutsideTheItemsFolderWritesOnlyWhereTheClientCould) {
    Start();
    root_.WriteFile(u"C:\\in\\a.com", kEicar);
    root_.WriteFile(u"C:\\elsewhere\\kept.txt", "kept");
    FakeClient client;
    // No shortfall is set, so the outcome here turns on whether the client may write to the
    // destination and can be acted as.
    const Ipc::ClientRights rights = client.Rights();
    const auto restore = [&](const std::string& id, const std::string& destination) {
        const json request = {{"command", "restore"}, {"params", {{"id", id}, {"destination", destination}}}};
        return Ipc::AnswerRequest(request.dump(), Ipc::ClientCommandHandler([&](const json& r, const Ipc::ClientRights& c) {
                                      return ProcessCommand(engine_, r, &c);
                                  }),
                                  rights);
    };
    // Another name in the item's own folder: the client is not asked.
    std::string id = engine_.QuarantineFile(u"C:\\in\\a.com", false).entry.id;
    EXPECT_EQ(restore(id, "C:\\in\\b.com"), R"({"path":"C:\\in\\b.com","success":true})");
    EXPECT_TRUE(client.writesAsked.empty());
    // Another folder: only if the client could write there.
    id = engine_.QuarantineFile(u"C:\\in\\b.com", false).entry.id;
    client.mayWrite = false;
    const std::string answer = restore(id, "C:\\elsewhere\\b.com");
    // Only the start is compared, because the rest names a native folder that depends on the test
    // root.
    EXPECT_NE(answer.find("Refused: the client may not create files in"), std::string::npos) << answer;
    ASSERT_EQ(client.writesAsked.size(), 1u);
    // The question is put with the native path, not the one in the request.
    EXPECT_EQ(client.writesAsked[0].first, *Platform::ToNative(u"C:\\elsewhere\\b.com"));
    EXPECT_FALSE(std::filesystem::exists(root_.Native(u"C:\\elsewhere\\b.com")));
    client.mayWrite = true;
    // The write itself is made as the client: when the server cannot act
    // as it, nothing is written and the item stays.
    client.actError = std::make_error_code(std::errc::permission_denied);
    const std::string unactable = restore(id, "C:\\elsewhere\\b.com");
    // The search runs over the JSON text, where each backslash is doubled, and the C++ literal
    // doubles it again. The system's own error text follows, so the match stops before it.
    EXPECT_NE(unactable.find("C:\\\\elsewhere\\\\b.com: cannot be written as the one who asked: "), std::string::npos)
        << unactable;
    EXPECT_FALSE(std::filesystem::exists(root_.Native(u"C:\\elsewhere\\b.com")));
    EXPECT_EQ(engine_.QuarantineItems().size(), 1u);
    // It can: the folder is opened, the file made and put in place while
    // acting as the client, each time given back.
    client.actError.clear();
    client.watched = root_.Native(u"C:\\elsewhere\\b.com");
    EXPECT_EQ(restore(id, "C:\\elsewhere\\b.com"), R"({"path":"C:\\elsewhere\\b.com","success":true})");
    // These three belong to this restore alone: the attempt with actError set was not counted, and
    // the earlier ones never began to act as the client.
    EXPECT_EQ(client.actBegun, 3);
    EXPECT_EQ(client.actEnded, 3);
    // The name is still absent when the third step begins. Had the file been made under its final
    // name in the second step, the last entry would be true.
    EXPECT_EQ(client.watchedExists, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(std::filesystem::exists(client.watched));
    // Back to the item's own folder: written as the server.
    id = engine_.QuarantineFile(u"C:\\elsewhere\\b.com", false).entry.id;
    // The item was taken from C:\elsewhere this time, so that is now its own folder. The counter
    // must stay at 3.
    EXPECT_EQ(restore(id, "C:\\elsewhere\\c.com"), R"({"path":"C:\\elsewhere\\c.com","success":true})");
    EXPECT_EQ(client.actBegun, 3);
}

TEST_F(EngineQuarantineTest, AnItemOlderThanTheRetentionDaysGoesAtTheNextStart) {
    Start(R"({"quarantine":{"autoDeleteDays":2}})");
    root_.WriteFile(u"C:\\a.com", kEicar);
    const std::string id = engine_.QuarantineFile(u"C:\\a.com", false).entry.id;
    // The record is changed while the engine is stopped, since the next start is what applies the
    // expiry.
    engine_.Shutdown();
    const fs::path record = root_.Native(u"C:\\ProgramData\\Halvo\\Quarantine") / (id + ".json");
    json doc = json::parse(Testing::ReadFileBytes(record));
    // Moves the time back 3 * 86400 = 259200 seconds, past the two days (172800 seconds)
    // configured above.
    doc["quarantineTime"] = doc["quarantineTime"].get<std::int64_t>() - 3 * 86400;
    // The changed record is signed again as it is written, so it differs from a genuine one only
    // in its age.
    Testing::WriteSignedRecord(record.parent_path(), record, doc);

    // config.json from the first start is still in place, so the two-day limit applies again.
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(engine_.GetSystemHealth().quarantinedItems, 0u);
    EXPECT_TRUE(Logged("Quarantine item expired: " + id + " (C:\\a.com)"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(EngineQuarantineTest, RealtimeProtectionQuarantinesWhenConfiguredTo) {
    // The logging round comes first and clears its file and log; the second round relies on
    // starting without them.
    for (const bool quarantine : {false, true}) {
        SCOPED_TRACE(quarantine);
        // The watched folder the file is dropped into. C:\Users is the
        // machine's own on Windows, shared by the tests: each round has a
        // folder of its own there, made once the watch is on (Wine's watch
        // does not see into folders that were there before it).
#if defined(_WIN32)
        const std::string shown = "C:\\Users\\HalvoTest-" + std::to_string(::_getpid()) + (quarantine ? "-q" : "-l");
#else
        const std::string shown = "C:\\Users\\Public";
        const fs::path folder = root_.MakeFolder(Platform::Utf8ToUtf16(shown));
#endif
        Start(quarantine ? R"({"realtime":{"action":"quarantine"}})" : R"({"realtime":{"action":"log"}})");
        ASSERT_TRUE(engine_.StartRealtimeProtection());
#if defined(_WIN32)
        const fs::path folder = root_.MakeFolder(Platform::Utf8ToUtf16(shown));
#endif
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(folder / "x.com", std::ios::binary) << kEicar;
        const std::string detected = "Realtime threat detected: " + shown + "\\x.com";
        const std::string quarantined = "Quarantined: " + shown + "\\x.com";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits for the last line the round should produce. In the quarantine round the detection
        // is logged first, so both lines are there once this one is.
        const std::string last = quarantine ? quarantined : detected;
        while (!Logged(last) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        engine_.StopRealtimeProtection();
        const auto lines = root_.LogMessages();
        const auto at = std::find(lines.begin(), lines.end(), detected);
        ASSERT_NE(at, lines.end());
        if (quarantine) {
            // Guards the dereference below when the detection is the last line in the log.
            ASSERT_NE(at + 1, lines.end());
            // The quarantine must be the very next message after its detection, not merely a later
            // one.
            EXPECT_EQ(*(at + 1), quarantined);
            EXPECT_FALSE(fs::exists(folder / "x.com"));
            EXPECT_EQ(engine_.QuarantineItems().size(), 1u);
        } else {
            EXPECT_TRUE(fs::exists(folder / "x.com"));
            EXPECT_TRUE(engine_.QuarantineItems().empty());
            fs::remove(folder / "x.com");
            // Where both rounds use the same folder, the old detection line would otherwise be
            // found first in the next round, and the line after it would be the wrong one.
            std::ofstream(root_.LogFile(), std::ios::trunc);
        }
        engine_.Shutdown();
    }
}

TEST_F(EngineQuarantineTest, AFileFarBeyondMaxPathIsScannedQuarantinedRestoredAndWatched) {
    // Twelve folders of 48 characters: a file path of more than 600.
    std::u16string tail;
    // Each folder adds 49 characters with its separator, 588 in all, and "\e.com" adds six. A top
    // of seven characters, such as C:\deep, brings the path to 601.
    for (int i = 0; i < 12; ++i) tail += u"\\" + std::u16string(48, static_cast<char16_t>(u'a' + i));
#if defined(_WIN32)
    const std::u16string watched = u"C:\\Users\\HalvoTest-" + Platform::Utf8ToUtf16(std::to_string(::_getpid())) + u"-deep";
#else
    const std::u16string watched = u"C:\\Users\\Public";
    root_.MakeFolder(watched);
#endif
    const std::u16string top = root_.Own(u"C:\\deep");
    const std::u16string file = top + tail + u"\\e.com";
    ASSERT_GT(file.size(), 600u);
    root_.WriteFile(file, kEicar);
    Start();

    // A folder scan finds it, given in either form.
    for (const std::u16string& folder : {top, u"\\\\?\\" + top}) {
        const Detection::ScanResult scanned = engine_.ScanPath(folder);
        ASSERT_EQ(scanned.threats.size(), 1u) << Platform::Utf16ToUtf8(folder);
        // The reported path keeps the form in which the folder was given, prefix included.
        EXPECT_EQ(scanned.threats[0].filePath, folder + tail + u"\\e.com");
    }
    // Quarantined through the long form, restored to its place.
    const auto quarantined = engine_.QuarantineFile(u"\\\\?\\" + file, false);
    ASSERT_TRUE(quarantined.success) << quarantined.error;
    EXPECT_FALSE(fs::exists(root_.Native(file)));
    // An empty destination means the original place. The item was quarantined through the prefixed
    // path, yet must come back where the plain path finds it.
    const auto restored = engine_.RestoreQuarantined(quarantined.entry.id, u"", false);
    ASSERT_TRUE(restored.success) << restored.error;
    EXPECT_EQ(Testing::ReadFileBytes(root_.Native(file)), kEicar);

    // Real-time protection sees a file dropped that deep into a watched
    // folder (the folders made once the watch is on).
    ASSERT_TRUE(engine_.StartRealtimeProtection());
    // None of the twelve folders exists under the watched one yet; WriteFile makes them along with
    // the file, so the watch has to follow a chain of new folders.
    const std::u16string dropped = watched + tail + u"\\x.com";
    root_.WriteFile(dropped, kEicar);
    const std::string detected = "Realtime threat detected: " + Platform::Utf16ToUtf8(dropped);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Ends as soon as the line appears; the 15 seconds are only the limit for a failing run.
    while (!Logged(detected) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    engine_.StopRealtimeProtection();
    EXPECT_TRUE(Logged(detected));
}

TEST_F(EngineQuarantineTest, ContainersAreOpenedByTheRecheckAndThePipesScan) {
    Start();
    root_.WriteFile(u"C:\\in.zip", Testing::MakeZip({{"dir/e.com", std::string(kEicar)}}));
    Testing::ZipMember secret{"s.exe", "x"};
    // An encrypted member cannot be looked into, so the scan has to report it as left out.
    secret.encrypted = true;
    root_.WriteFile(u"C:\\clean.zip", Testing::MakeZip({{"a.txt", "hello"}, secret}));

    const json infected = json::parse(Answer({{"command", "scan"}, {"params", {{"path", "C:\\in.zip"}}}}));
    EXPECT_EQ(infected.at("virusName"), "EICAR-Test-File");
    EXPECT_EQ(infected.at("member"), "dir/e.com");
    // A file inside a container is logged as the container's path, an exclamation mark and the
    // member's path.
    EXPECT_TRUE(Logged("Threat detected in: C:\\in.zip!dir/e.com - EICAR-Test-File"));
    const json partial = json::parse(Answer({{"command", "scan"}, {"params", {{"path", "C:\\clean.zip"}}}}));
    // Not infected is only half the answer: "partial" lists what was not examined, and why.
    EXPECT_FALSE(partial.at("infected"));
    EXPECT_EQ(partial.at("partial"), json::parse(R"([{"member":"s.exe","reason":"encrypted"}])"));

    // The quarantine's own check finds what lies inside, and only that; also
    // in an archive appended to a program longer than one read (1 MiB).
    EXPECT_TRUE(engine_.QuarantineFile(u"C:\\in.zip", false).success);
    // An unreadable member is not a threat, so without force the archive stays where it is.
    EXPECT_FALSE(engine_.QuarantineFile(u"C:\\clean.zip", false).success);
    // The archive starts after 2 + 1572864 bytes, beyond the first 1048576, so a check that looked
    // only at the first read would miss it.
    root_.WriteFile(u"C:\\setup.exe", "MZ" + Testing::Noise(1536 * 1024) +
                                         Testing::MakeZip({{"payload.com", std::string(kEicar)}}));
    EXPECT_TRUE(engine_.ScanFile(u"C:\\setup.exe").infected);
    EXPECT_TRUE(engine_.QuarantineFile(u"C:\\setup.exe", false).success);
}

TEST_F(EngineQuarantineTest, NotRunningRefusesEverything) {
    // Start() is deliberately not called in this test, so the engine has never been initialized.
    const fs::path file = root_.WriteFile(u"C:\\ProgramData\\a.com", kEicar);
    // Even a forced request is refused, and the file must still be there at the end.
    EXPECT_EQ(engine_.QuarantineFile(Platform::NativeToWide(file), true).error, "the engine is not running");
    // No item has this id, yet the error is about the engine: that check comes before the lookup.
    EXPECT_EQ(engine_.RestoreQuarantined("0123456789abcdef", u"", false).error, "the engine is not running");
    EXPECT_EQ(engine_.DeleteQuarantined("0123456789abcdef").error, "the engine is not running");
    // A list has no room for an error, so an engine that is not running gives an empty one.
    EXPECT_TRUE(engine_.QuarantineItems().empty());
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace Halvo::Core
