#include "ipc/ipc_server.h"

#include <chrono>
#include <random>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pipe_client.h"
#include "support/machine_root.h"

namespace Halvo::Ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The pipe and request limit the servers of these tests are given. Pipe names
// are machine-wide on Windows, so each test process has its own.
std::u16string TestPipeName() {
    // Decimal digits are ASCII, so copying them one by one into UTF-16 below is exact.
    const std::string suffix = std::to_string(std::random_device{}());
    return u"\\\\.\\pipe\\HalvoTest-" + std::u16string(suffix.begin(), suffix.end());
}
// Made once per process and shared by these tests, so a test must end its server before the next
// can have the pipe.
const std::u16string kPipeName = TestPipeName();
constexpr std::size_t kMaxRequestBytes = 4095;

// Answers every request with {"request": REQUEST}.
json Echo(const json& request) { return {{"request", request}}; }

const std::string kEmptyInputError =
    R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 1: attempting to )"
    R"(parse an empty input; check that your input string or stream contains the expected JSON","success":false})";

// Answers are compared as whole text. The keys come out sorted, so "error" stands before
// "success", and the messages are those of the JSON library word for word. Of a repeated key the
// last value counts, a leading byte order mark is skipped, and 18446744073709551616, one more than
// 64 unsigned bits hold, turns into a floating-point number.
TEST(AnswerRequestTest, ParsesOneValueUpToTheFirstNul) {
    struct Case {
        std::string message;
        std::string answer;
    };
    // Messages with a NUL are built with an explicit length; a string made from the bare literal
    // would end there and the case would test nothing.
    const Case cases[] = {
        {R"({"command":"x"})", R"({"request":{"command":"x"}})"},
        {std::string("{\"a\":1}\0{{garbage\xff", 14), R"({"request":{"a":1}})"},
        {"", kEmptyInputError},
        {std::string("\0{\"a\":1}", 8), kEmptyInputError},
        // Only white space is no empty input.
        {" ", R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error )"
              R"(while parsing value - unexpected end of input; expected '[', '{', or a literal","success":false})"},
        // A NUL inside a string cuts it short.
        {std::string("{\"a\":\"x\0y\"}", 11),
         R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 8: syntax error )"
         R"(while parsing value - invalid string: missing closing quote; last read: '\"x'","success":false})"},
        {"{} {}",
         R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 4: syntax error )"
         R"(while parsing value - unexpected '{'; expected end of input","success":false})"},
        {"/*c*/{}",
         R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 1: syntax error )"
         R"(while parsing value - invalid literal; last read: '/'","success":false})"},
        {"\xEF\xBB\xBF{}", R"({"request":{}})"},
        {R"({"k":1,"k":2})", R"({"request":{"k":2}})"},
        {"18446744073709551616", R"({"request":1.8446744073709552e+19})"},
        {"  [1, -2, \"\xC3\xA9\"]\n", "{\"request\":[1,-2,\"\xC3\xA9\"]}"},
        // The parser quotes the offending byte; the answer carries U+FFFD.
        {"\"\xFF\"",
         "{\"error\":\"[json.exception.parse_error.101] parse error at line 1, column 2: syntax error "
         "while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\\\"\xEF\xBF\xBD'\","
         "\"success\":false}"},
    };
    for (const Case& c : cases) EXPECT_EQ(AnswerRequest(c.message, Echo), c.answer) << c.message;
}

TEST(AnswerRequestTest, EveryFailureOfTheHandlerIsAnsweredInValidUtf8) {
    // FF and FE cannot occur in UTF-8, and each is replaced by a U+FFFD of its own, so the error
    // itself can be serialised.
    const auto throwsBadText = [](const json&) -> json { throw std::runtime_error("bad \xFF\xFE byte"); };
    EXPECT_EQ(AnswerRequest("{}", throwsBadText),
              "{\"error\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\",\"success\":false}");

    // A result that cannot be serialised is replaced by the serialiser's error.
    const auto badResult = [](const json&) -> json { return {{"name", "\xFF"}}; };
    EXPECT_EQ(AnswerRequest("{}", badResult),
              R"({"error":"[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF","success":false})");

    // The handler does not check its input: the library throws on the number 5, and that error
    // becomes the answer.
    const auto typeError = [](const json& r) -> json { return r.at("command").get<std::string>(); };
    EXPECT_EQ(AnswerRequest(R"({"command":5})", typeError),
              R"({"error":"[json.exception.type_error.302] type must be string, but is number","success":false})");

    // Not derived from std::exception, so there is no text to pass on and a fixed one is sent.
    const auto throwsOther = [](const json&) -> json { throw 42; };
    EXPECT_EQ(AnswerRequest("{}", throwsOther), R"({"error":"unknown error","success":false})");
}

class IpcServerTest : public ::testing::Test {
protected:
    // Declared in the fixture, so it outlives the server of each test; on POSIX the socket lies in
    // its "pipe" folder.
    Testing::MachineRoot root_;

    // A client connected to the server, once it listens.
    static std::unique_ptr<Platform::MessagePipeClient> Connect() {
        auto client = std::make_unique<Platform::MessagePipeClient>();
        const auto deadline = Clock::now() + 5s;
        // Connect returns an error code, which is true on failure. The retries cover the time
        // between Start and the moment the server thread listens.
        while (client->Connect(kPipeName)) {
            if (Clock::now() > deadline) return nullptr;
            std::this_thread::sleep_for(5ms);
        }
        return client;
    }

    // The answer to `request`, or nullopt when the server closed unanswered.
    static std::optional<std::string> Call(std::string_view request) {
        auto client = Connect();
        if (!client || client->Send(request)) return std::nullopt;
        std::string answer;
        if (client->Receive(answer, 10s)) return std::nullopt;
        return answer;
    }

    std::filesystem::path SocketPath() const {
        // Keeps what follows the last backslash, so \\.\pipe\HalvoTest-7 gives the file
        // HalvoTest-7.
        const std::u16string name = kPipeName.substr(kPipeName.rfind(u'\\') + 1);
        return root_.Path() / "pipe" / std::string(name.begin(), name.end());
    }

    bool WaitForSocket() const {
        const auto deadline = Clock::now() + 5s;
        // Looks at the entry itself without following or opening it.
        while (!std::filesystem::exists(std::filesystem::symlink_status(SocketPath()))) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(IpcServerTest, AnswersOneRequestPerConnectionUpTo4095Bytes) {
    IpcServer server(kPipeName, kMaxRequestBytes, [](const json& r) -> json { return {{"size", r.at("pad").get<std::string>().size()}}; });
    server.Start();
    EXPECT_TRUE(server.IsRunning());

    const auto request = [](std::size_t total) {
        // The frame is 10 bytes long, so a request of 4095 bytes carries 4085 letters, which is
        // the size the handler reports. A total below 10 would wrap around in the subtraction.
        const std::string frame = R"({"pad":""})";
        return R"({"pad":")" + std::string(total - frame.size(), 'p') + R"("})";
    };
    ASSERT_EQ(request(4095).size(), 4095u);
    EXPECT_EQ(Call(request(4095)), R"({"size":4085})");
    // One byte over the limit gets no error text; the connection is closed unanswered.
    EXPECT_EQ(Call(request(4096)), std::nullopt);
    // NUL then garbage: the text ends at the NUL.
    EXPECT_EQ(Call(std::string("{\"pad\":\"ab\"}\0\xFFjunk{", 18)), R"({"size":2})");
    // An empty message still counts as a request and is answered.
    EXPECT_EQ(Call(""), kEmptyInputError);

    // One request per connection: the second message of a client is not read.
    auto client = Connect();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Send(request(20)));
    (void)client->Send(request(30));  // may find the server gone already
    std::string answer;
    EXPECT_FALSE(client->Receive(answer, 10s));
    EXPECT_EQ(answer, R"({"size":10})");
    // The answer to the first request is the last thing sent; had the second been read, another
    // answer would arrive here.
    EXPECT_EQ(client->Receive(answer, 10s), std::errc::connection_aborted);
}

TEST_F(IpcServerTest, ASilentClientIsDroppedOnceItsTimeIsUp) {
    IpcServer server(kPipeName, kMaxRequestBytes, Echo, 300ms);
    server.Start();
    auto silent = Connect();
    ASSERT_TRUE(silent);
    const auto start = Clock::now();
    std::string answer;
    EXPECT_EQ(silent->Receive(answer, 5s), std::errc::connection_aborted);
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(Call("1"), R"({"request":1})");
}

TEST_F(IpcServerTest, SilentClientsHoldUpNoOther) {
    // Their time would outlast the test: the sixth is answered while the
    // five that sent nothing are still connected and unanswered.
    IpcServer server(kPipeName, kMaxRequestBytes, Echo, 60s);
    server.Start();
    std::vector<std::unique_ptr<Platform::MessagePipeClient>> silent;
    for (int i = 0; i < 5; ++i) {
        silent.push_back(Connect());
        ASSERT_TRUE(silent.back());
    }
    std::this_thread::sleep_for(100ms);  // all accepted and waited on by now
    EXPECT_EQ(Call("6"), R"({"request":6})");
    EXPECT_EQ(Call("7"), R"({"request":7})");
    // A silent one that speaks at last is answered too; the others still wait.
    ASSERT_FALSE(silent[2]->Send("3"));
    std::string answer;
    EXPECT_FALSE(silent[2]->Receive(answer, 10s));
    EXPECT_EQ(answer, R"({"request":3})");
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(silent[i]->Receive(answer, 50ms), std::errc::timed_out) << i;
    // Stop lets them all go.
    server.Stop();
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(silent[i]->Receive(answer, 5s), std::errc::connection_aborted) << i;
}

TEST_F(IpcServerTest, ClientsThatDoNotReadTheirAnswersHoldUpNoOther) {
    IpcServer server(kPipeName, kMaxRequestBytes, Echo, 60s);
    server.Start();
    std::vector<std::unique_ptr<Platform::MessagePipeClient>> deaf;
    for (int i = 0; i < 5; ++i) {
        deaf.push_back(Connect());
        ASSERT_TRUE(deaf.back());
        ASSERT_FALSE(deaf.back()->Send(std::to_string(i)));
    }
    // (Served in turn, each waiting the few seconds a client has to read,
    // the sixth would miss its own time to wait.)
    EXPECT_EQ(Call("6"), R"({"request":6})");
    // Their answers still wait for them.
    std::string answer;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(deaf[i]->Receive(answer, 10s)) << i;
        EXPECT_EQ(answer, R"({"request":)" + std::to_string(i) + "}") << i;
    }
}

TEST_F(IpcServerTest, StopEndsTheWaitForAClientAndRemovesTheSocket) {
    IpcServer server(kPipeName, kMaxRequestBytes, Echo);
    server.Start();
    // Served, and then waiting for the next client.
    ASSERT_EQ(Call("1"), R"({"request":1})");
#if !defined(_WIN32)
    ASSERT_TRUE(WaitForSocket());
#endif
    std::this_thread::sleep_for(50ms);  // waiting for a client by now
    const auto start = Clock::now();
    server.Stop();
    // Nobody connects any more, so Stop itself has to wake the waiting server thread.
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_FALSE(server.IsRunning());
#if !defined(_WIN32)
    // The socket of the POSIX pipe goes with the server; on Windows the pipe
    // goes with its last handle.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(SocketPath())));
#endif
    Platform::MessagePipeClient client;
    // The name is gone altogether, which is a different error from a pipe that exists but is busy.
    EXPECT_EQ(client.Connect(kPipeName), std::errc::no_such_file_or_directory);

    server.Stop();  // a second Stop does nothing
    server.Start();  // and the server starts again
    EXPECT_EQ(Call("2"), R"({"request":2})");
}

TEST_F(IpcServerTest, StopEndsTheReadOfASilentClient) {
    // With a limit of 60 seconds, only Stop can end the read within the second allowed below.
    IpcServer server(kPipeName, kMaxRequestBytes, Echo, 60s);
    server.Start();
    auto silent = Connect();
    ASSERT_TRUE(silent);
    std::this_thread::sleep_for(100ms);  // the server is reading by now
    const auto start = Clock::now();
    server.Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    std::string answer;
    EXPECT_EQ(silent->Receive(answer, 5s), std::errc::connection_aborted);
}

TEST_F(IpcServerTest, StopLetsTheRequestInHandFinishAndAnswers) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    // The handler reports that it was entered and then waits for release. The wait gives up the
    // mutex, so the test can take it meanwhile.
    IpcServer server(kPipeName, kMaxRequestBytes, [&](const json& r) -> json {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return Echo(r);
    });
    server.Start();
    auto answer = std::async(std::launch::async, [] { return Call("\"slow\""); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Stop must not be called before the handler is running, or it might end the server before
        // the request was taken up.
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
    }
    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    // Stop has to be still waiting here; returning early would mean it left the handler behind.
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    {
        std::lock_guard<std::mutex> lock(m);
        // Changed under the mutex, so the handler cannot miss it between testing the condition and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(answer.get(), R"({"request":"slow"})");
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
}

TEST_F(IpcServerTest, StopFromTheServerThreadIsRefusedAndAnswered) {
    // An optional lets the handler name the server before it is constructed; the handler runs only
    // after Start, when the object exists.
    std::optional<IpcServer> server;
    server.emplace(kPipeName, kMaxRequestBytes, [&](const json&) -> json {
        // A thread cannot join itself, so this call fails and the line after it is not reached:
        // the client gets an error answer instead of "stopped".
        server->Stop();
        return {{"stopped", true}};
    });
    EXPECT_NO_THROW(server->Stop());  // never started
    server->Start();
    const auto answer = Call("{}");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(R"("success":false)"), std::string::npos) << *answer;
    // Though refused, the call still ends the running state.
    EXPECT_FALSE(server->IsRunning());
    server.reset();  // joins the thread that could not join itself
}

TEST_F(IpcServerTest, ASecondServerTakesOverOnlyWhenTheFirstEnds) {
    IpcServer first(kPipeName, kMaxRequestBytes, [](const json&) -> json { return "first"; });
    first.Start();
    EXPECT_EQ(Call("0"), R"("first")");
    IpcServer second(kPipeName, kMaxRequestBytes, [](const json&) -> json { return "second"; });
    // The second says once that it cannot take the name, and once that it did.
    std::mutex reportsMutex;
    std::vector<std::string> reports;
    second.SetListenReport([&](const std::string& problem) {
        std::lock_guard<std::mutex> guard(reportsMutex);
        reports.push_back(problem);
    });
    second.Start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call("0"), R"("first")");
    const auto taken = Clock::now() + 5s;
    while (second.ListenProblem().empty() && Clock::now() < taken) std::this_thread::sleep_for(10ms);
    EXPECT_NE(second.ListenProblem().find(" cannot be taken: another server holds it"), std::string::npos)
        << second.ListenProblem();
    std::this_thread::sleep_for(2500ms);  // two more tries
    {
        std::lock_guard<std::mutex> guard(reportsMutex);
        EXPECT_EQ(reports.size(), 1u);
    }

    first.Stop();
    // The second retries every second.
    const auto deadline = Clock::now() + 5s;
    std::optional<std::string> answer;
    while (!(answer = Call("0")) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answer, R"("second")");
    EXPECT_EQ(second.ListenProblem(), "");
    std::lock_guard<std::mutex> guard(reportsMutex);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "");
}

}  // namespace
}  // namespace Halvo::Ipc
