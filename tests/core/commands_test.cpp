/*
 * Checks the JSON command interface of the engine, from request text to exact answer text. Most
 * tests call AnswerRequest with ProcessCommand directly through Answer, while the last two look at
 * the named pipe that the engine opens during Initialize and closes in Shutdown. The fixture gives
 * each test a fresh MachineRoot and an engine that has not been started, so a test installs its
 * database and files first and then calls Initialize. Times in answers are local, which is why the
 * fixture pins the time zone to UTC.
 */
#include "core/commands.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pipe_protocol.h"
#include "common/signature_file.h"
#include "core/engine.h"
#include "ipc/ipc_server.h"
#include "platform/pipe_client.h"
#include "support/machine_root.h"
#include "support/environment.h"

namespace Halvo::Core {
namespace {

using namespace std::chrono_literals;
using Common::kPipeName;
using Ipc::AnswerRequest;

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override { SetTimeZone("UTC0"); }
    void TearDown() override {
        // Shutting down is harmless for tests that never started the engine, so it is done for all
        // of them before the time zone is put back.
        engine_.Shutdown();
        Halvo::Testing::UnsetEnv("TZ");
        ::tzset();
    }

    static void SetTimeZone(const char* tz) {
        // The C library keeps the zone it last read, so changing TZ has to be followed by tzset to
        // take effect.
        Halvo::Testing::SetEnv("TZ", tz);
        ::tzset();
    }

    // The wire text of the answer to `request`, as the server writes it.
    std::string Answer(std::string_view request) {
        // No pipe is involved here, so this also works with an engine that was not initialised.
        return AnswerRequest(request, [this](const nlohmann::json& r) { return ProcessCommand(engine_, r); });
    }

    // The answer through the engine's own pipe server.
    static std::optional<std::string> CallPipe(std::string_view request) {
        Platform::MessagePipeClient client;
        // Connect returns an error until the server listens. With 10 ms between attempts and 500
        // as the last index tolerated, the wait ends after about five seconds.
        for (int i = 0; client.Connect(kPipeName); ++i) {
            if (i > 500) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        std::string answer;
        // Both calls return an error that tests true on failure, and Receive is reached only if
        // Send succeeded.
        if (client.Send(request) || client.Receive(answer, 10s)) return std::nullopt;
        return answer;
    }

    // Members are destroyed in reverse order, so the root must be declared first to outlive the
    // engine that uses its files.
    Testing::MachineRoot root_;
    Core::Engine engine_;
};

TEST_F(CommandsTest, AnEngineNotStartedGivesItsEmptyAnswers) {
    struct Case {
        const char* request;
        const char* answer;
    };
    // Answers are compared as whole strings, which works because nlohmann::json writes object
    // members in sorted order. The cases also fix which mistakes get which error: names are
    // case-sensitive ("Scan" is unknown), params that are not an object count as a missing path,
    // and a value of the wrong type returns the JSON library's own message.
    const Case cases[] = {
        {R"({"command":"scan","params":{"path":"/etc/hostname"}})",
         R"({"duration":0,"filesScanned":0,"infected":false,"success":false,"threatsFound":0,"virusName":""})"},
        {R"({"command":"getHealth"})",
         R"({"dbVersion":"","lastScan":"1970-01-01 00:00:00","realtimeActive":false,"score":0,"success":true,"threatsDetected":0})"},
        {R"({"command":"startRealtime"})", R"({"success":false})"},
        {R"({"command":"stopRealtime"})", R"({"success":false})"},
        {R"({"command":"updateDatabase"})", R"({"success":false})"},
        {R"({"command":"optimize"})",
         R"({"duration":0,"servicesOptimized":0,"spaceFreed":0,"success":false,"tempFilesDeleted":0})"},
        {R"({"command":"getQuarantineList","params":{"x":1}})", R"({"items":[],"success":true})"},
        {R"({"command":"quarantine"})", R"({"error":"Not implemented","success":false})"},
        {R"({"command":"restore","params":{"ID":"0123456789abcdef"}})", R"({"error":"Not implemented","success":false})"},
        {R"({"command":"restore","params":{"id":1}})",
         R"({"error":"[json.exception.type_error.302] type must be string, but is number","success":false})"},
        {R"({"command":"quarantine","params":{"path":"/etc/hostname"}})",
         R"({"error":"the engine is not running","success":false})"},
        {R"({"command":"deleteQuarantined"})", R"({"error":"Missing id parameter","success":false})"},
        {R"({"command":"Scan"})", R"({"error":"Unknown command","success":false})"},
        {R"({"command":"scan","params":"/etc/hostname"})", R"({"error":"Missing path parameter","success":false})"},
        {R"({"command":"scan","params":{"path":5}})",
         R"({"error":"[json.exception.type_error.302] type must be string, but is number","success":false})"},
        {R"({"command":true})",
         R"({"error":"[json.exception.type_error.302] type must be string, but is boolean","success":false})"},
        {R"(["getHealth"])", R"({"error":"Missing command","success":false})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Answer(c.request), c.answer) << c.request;
    // Nothing was logged, nothing created.
    EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

TEST_F(CommandsTest, LastScanIsTheEpochInLocalTime) {
    // POSIX zone strings count westward, so "-5:30" lies five and a half hours ahead of UTC and
    // "YST10" ten hours behind. The epoch thus reads 05:30 on the same day in one and 14:00 on the
    // day before in the other.
    SetTimeZone("XST-5:30");
    EXPECT_NE(Answer(R"({"command":"getHealth"})").find(R"("lastScan":"1970-01-01 05:30:00")"), std::string::npos);
    SetTimeZone("YST10");
    EXPECT_NE(Answer(R"({"command":"getHealth"})").find(R"("lastScan":"1969-12-31 14:00:00")"), std::string::npos);
}

TEST_F(CommandsTest, ScanAnswersCarryTheScanResult) {
    // The second name contains the byte 0xFF, which cannot occur in UTF-8. It can be stored and
    // matched, but not written into a JSON answer.
    const std::vector<Common::SignatureRecord> records = {
        {"Trojan.Test", "MALWARE-PATTERN", {}}, {std::string("Bad\xFFName"), "BAD-NAME-PATTERN", {}}};
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Database\\virus.db",
                    Common::EncipherDatabase(Common::SerializeDatabasePlaintext(10203, records)));
    const auto infected = root_.WriteFile(u"C:\\Users\\Public\\infected.bin", "xx MALWARE-PATTERN xx");
    const auto badName = root_.WriteFile(u"C:\\Users\\Public\\bad.bin", "BAD-NAME-PATTERN");
    // A file name outside ASCII, given in the request as UTF-8.
    root_.WriteFile(u"C:\\Users\\Public\\caf\u00e9 \u6587.txt", "clean");
    ASSERT_TRUE(engine_.Initialize(u""));

    const auto scan = [this](const std::string& path) {
        // Building the request with the JSON library escapes the backslashes in Windows paths.
        return Answer(nlohmann::json{{"command", "scan"}, {"params", {{"path", path}}}}.dump());
    };
    // Only the duration varies from run to run, so it is the one member matched by a pattern. The
    // scan after << runs only if the check fails and so does not add to the threat count read
    // below.
    EXPECT_TRUE(std::regex_match(scan(infected.string()),
                                 std::regex(R"(\{"duration":\d+,"filesScanned":1,"infected":true,"success":true,)"
                                            R"("threatsFound":1,"virusName":"Trojan.Test"\})")))
        << scan(infected.string());
    EXPECT_TRUE(std::regex_match(scan("C:\\Users\\Public\\caf\xC3\xA9 \xE6\x96\x87.txt"),
                                 std::regex(R"(\{"duration":\d+,"filesScanned":1,"infected":false,"success":true,)"
                                            R"("threatsFound":0,"virusName":""\})")));
    // A missing file still counts as one file scanned, but with success false.
    EXPECT_EQ(scan("C:\\Users\\Public\\missing.bin"),
              R"({"duration":0,"filesScanned":1,"infected":false,"success":false,"threatsFound":0,"virusName":""})");
    // A folder is not walked, and the answer says so.
    EXPECT_NE(scan("C:\\Users\\Public").find(R"("success":false)"), std::string::npos);
    EXPECT_NE(scan("C:\\Users\\Public").find(R"("error":"C:\\Users\\Public: is a folder)"), std::string::npos)
        << scan("C:\\Users\\Public");
    // The matched name cannot be serialised: the serialiser's error instead.
    EXPECT_EQ(scan(badName.string()),
              R"({"error":"[json.exception.type_error.316] invalid UTF-8 byte at index 3: 0xFF","success":false})");

    const std::string health = Answer(R"({"command":"getHealth"})");
    // Version 10203 is shown as 1.2.3: 1 * 10000 + 2 * 100 + 3. The two threats are infected.bin
    // and bad.bin; the second was counted even though its answer could not be serialised.
    EXPECT_TRUE(std::regex_match(health, std::regex(R"(\{"dbVersion":"1.2.3","lastScan":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d",)"
                                                    R"("realtimeActive":false,"score":70,"success":true,"threatsDetected":2\})")))
        << health;
    EXPECT_EQ(health.find("1970-01-01"), std::string::npos);
    EXPECT_EQ(Answer(R"({"command":"updateDatabase"})"), R"({"success":true})");
}

TEST_F(CommandsTest, UpdateDatabaseAnswersAndRecordsOneEntryPerSuccess) {
    const auto database = root_.WriteFile(
        u"C:\\ProgramData\\Halvo\\Database\\virus.db",
        Common::EncipherDatabase(Common::SerializeDatabasePlaintext(10203, {{"T", "PATTERN", {}}})));
    ASSERT_TRUE(engine_.Initialize(u""));
    const auto updates = [this] {
        std::size_t n = 0;
        // The comparison adds 1 for a matching entry and 0 for another.
        for (const auto& e : engine_.ReportHistory()) n += e.type == "DatabaseUpdate";
        return n;
    };
    // The file has not changed since Initialize, yet the update succeeds and is recorded; the same
    // goes for the forced one below.
    EXPECT_EQ(Answer(R"({"command":"updateDatabase"})"), R"({"success":true})");
    EXPECT_EQ(updates(), 1u);
    EXPECT_EQ(Answer(R"({"command":"updateDatabase","params":{"force":true}})"), R"({"success":true})");
    EXPECT_EQ(updates(), 2u);
    // A failed update is answered false, without an error text, and records nothing.
    std::filesystem::resize_file(database, 5);
    EXPECT_EQ(Answer(R"({"command":"updateDatabase"})"), R"({"success":false})");
    EXPECT_EQ(updates(), 2u);
}

TEST_F(CommandsTest, TheEngineServesThePipeFromStartToShutdown) {
    root_.MakeFolder(u"C:\\Users");  // a folder to watch
    ASSERT_TRUE(engine_.Initialize(u""));
    auto lines = root_.LogMessages();
    // The size is checked first because the next line indexes from the end; the message about the
    // server is the last but one.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "IPC server started");

    EXPECT_EQ(CallPipe(R"({"command":"startRealtime"})"), R"({"success":true})");
    const auto health = CallPipe(R"({"command":"getHealth"})");
    ASSERT_TRUE(health);
    // Active protection brings the score to 100, against the 70 seen when it is off.
    EXPECT_NE(health->find(R"("realtimeActive":true,"score":100,"success":true)"), std::string::npos) << *health;
    EXPECT_TRUE(engine_.GetSystemHealth().realtimeActive);  // the same engine

    engine_.Shutdown();
    Platform::MessagePipeClient client;
    // Connecting once is enough: after Shutdown returns, the pipe's name must already be gone.
    EXPECT_EQ(client.Connect(kPipeName), std::errc::no_such_file_or_directory);

    // A new start brings a new server.
    ASSERT_TRUE(engine_.Initialize(u""));
    EXPECT_EQ(CallPipe(R"({"command":"getQuarantineList"})"), R"({"items":[],"success":true})");
    // Protection was running before the shutdown; a new start does not resume it.
    EXPECT_FALSE(engine_.GetSystemHealth().realtimeActive);
}

TEST_F(CommandsTest, NoServerListensWhenStartUpFails) {
    // The quarantine folder's place is taken by a file.
    root_.WriteFile(u"C:\\ProgramData\\Halvo\\Quarantine", "not a folder");
    EXPECT_FALSE(engine_.Initialize(u""));
    // The pause gives a server started by mistake time to appear, so that the failed connection
    // means something.
    std::this_thread::sleep_for(50ms);
    Platform::MessagePipeClient client;
    EXPECT_EQ(client.Connect(kPipeName), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace Halvo::Core
