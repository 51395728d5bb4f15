// The engine's command pipe as a Windows client outside the project sees it:
// the raw protocol spoken through the system's own pipe functions
// (CreateFileW, message read mode, WriteFile, ReadFile), not through Halvo's
// pipe client.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/pipe_protocol.h"
#include "core/engine.h"
#include "platform/pipe_client.h"
#include "platform/testing.h"
#include "support/machine_root.h"
#include "support/win32_scratch.h"

namespace Halvo::Core {
namespace {

using namespace std::chrono_literals;

constexpr DWORD kWaitMs = 10000;

const std::string kQuarantineList = R"({"items":[],"success":true})";

// The pipe's system name: the engine's, with the suffix this test gives the
// process's pipe names (pipe names are machine-wide).
std::wstring SystemPipeName(const std::wstring& suffix) {
    const std::u16string name(Common::kPipeName);
    return std::wstring(name.begin(), name.end()) + L"." + suffix;
}

// Waits for the overlapped operation on `h`; false when it failed or did not
// end within kWaitMs (it is then cancelled). `error` is the failure's code,
// WAIT_TIMEOUT for the latter.
bool Finish(HANDLE h, OVERLAPPED& ov, DWORD& bytes, DWORD& error) {
    error = ERROR_SUCCESS;
    const bool timedOut = ::WaitForSingleObject(ov.hEvent, kWaitMs) != WAIT_OBJECT_0;
    if (timedOut) ::CancelIoEx(h, &ov);
    if (::GetOverlappedResult(h, &ov, &bytes, TRUE)) return true;
    error = timedOut ? WAIT_TIMEOUT : ::GetLastError();
    return false;
}

// One connection of a raw client.
class RawClient {
public:
    explicit RawClient(const std::wstring& pipe) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            pipe_ = ::CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
            if (pipe_ != INVALID_HANDLE_VALUE || std::chrono::steady_clock::now() > deadline) break;
            // Not yet listening, or serving another client.
            if (::GetLastError() == ERROR_PIPE_BUSY) ::WaitNamedPipeW(pipe.c_str(), 1000);
            else std::this_thread::sleep_for(10ms);
        }
        if (pipe_ == INVALID_HANDLE_VALUE) return;
        DWORD mode = PIPE_READMODE_MESSAGE;
        connected_ = ::SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr) != FALSE;
        event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~RawClient() {
        if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
        if (event_ != nullptr) ::CloseHandle(event_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_ && event_ != nullptr; }

    // Writes `message` as one message; false when the server would not take it.
    bool Send(std::string_view message) {
        OVERLAPPED ov = Fresh();
        DWORD bytes = 0, error = ERROR_SUCCESS;
        if (!::WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), nullptr, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING)
            return false;
        return Finish(pipe_, ov, bytes, error) && bytes == message.size();
    }

    // Reads one whole message into `message`; else the error that ended the
    // read (WAIT_TIMEOUT when nothing came in time).
    DWORD Receive(std::string& message) {
        message.clear();
        for (;;) {
            char chunk[1024];
            OVERLAPPED ov = Fresh();
            DWORD bytes = 0, error = ERROR_SUCCESS;
            if (!::ReadFile(pipe_, chunk, sizeof chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING &&
                ::GetLastError() != ERROR_MORE_DATA)
                return ::GetLastError();
            const bool done = Finish(pipe_, ov, bytes, error);
            message.append(chunk, bytes);
            if (done) return ERROR_SUCCESS;
            if (error != ERROR_MORE_DATA) return error;
        }
    }

private:
    OVERLAPPED Fresh() {
        ::ResetEvent(event_);
        OVERLAPPED ov{};
        ov.hEvent = event_;
        return ov;
    }

    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE event_ = nullptr;
    bool connected_ = false;
};

class Win32PipeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::TestHooks::SetPipeNameSuffix(std::u16string(suffix_.begin(), suffix_.end()));
        ASSERT_TRUE(engine_.Initialize(u""));
    }
    void TearDown() override { engine_.Shutdown(); }

    // The answer to `request` on a connection of its own; nullopt when the
    // server closed it unanswered.
    std::optional<std::string> Call(std::string_view request) {
        RawClient client(pipe_);
        if (!client.Connected()) return "(cannot connect)";
        // A request the server refuses unread may fail to be sent at all.
        if (!client.Send(request)) return std::nullopt;
        std::string answer;
        const DWORD error = client.Receive(answer);
        if (error == WAIT_TIMEOUT) return "(no answer and still connected)";
        if (error != ERROR_SUCCESS) return std::nullopt;  // closed unanswered
        // One request per connection: the server closes it after answering.
        std::string more;
        if (const DWORD next = client.Receive(more); next != ERROR_BROKEN_PIPE && next != ERROR_PIPE_NOT_CONNECTED)
            return "(after the answer: " + std::to_string(next) + " " + more + ")";
        return answer;
    }

    // A getQuarantineList request of `total` bytes.
    static std::string Sized(std::size_t total) {
        const std::string frame = R"({"command":"getQuarantineList","pad":""})";
        return R"({"command":"getQuarantineList","pad":")" + std::string(total - frame.size(), 'p') + R"("})";
    }

    Testing::MachineRoot root_;  // sets a suffix of its own, replaced in SetUp
    const std::wstring suffix_ = Testing::UniqueName(L"raw");
    const std::wstring pipe_ = SystemPipeName(suffix_);
    Engine engine_;
};

TEST_F(Win32PipeClientTest, RequestsAreAnsweredUpTo4095BytesAndMalformedOnesWithAnError) {
    ASSERT_EQ(Sized(4095).size(), 4095u);
    const struct {
        std::string request;
        std::optional<std::string> answer;
    } cases[] = {
        {R"({"command":"getQuarantineList"})", kQuarantineList},
        {Sized(4095), kQuarantineList},
        // Longer than 4095 bytes: not read, not answered, disconnected.
        {Sized(4096), std::nullopt},
        {Sized(70000), std::nullopt},
        // The text ends at the first NUL.
        {R"({"command":"getQuarantineList"})" + std::string("\0\xff\xfegarbage{{", 12), kQuarantineList},
        {R"({"command":"Scan"})", R"({"error":"Unknown command","success":false})"},
        {R"({"command":5})",
         R"({"error":"[json.exception.type_error.302] type must be string, but is number","success":false})"},
        {R"({"command":"getQuarantineList",})",
         R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 32: syntax error )"
         R"(while parsing object key - unexpected '}'; expected string literal","success":false})"},
        {"",
         R"({"error":"[json.exception.parse_error.101] parse error at line 1, column 1: attempting to )"
         R"(parse an empty input; check that your input string or stream contains the expected JSON","success":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call(c.request), c.answer) << c.request.substr(0, 60);
    // Still serving after all of it.
    const auto health = Call(R"({"command":"getHealth"})");
    ASSERT_TRUE(health);
    EXPECT_NE(health->find(R"("score":70,"success":true)"), std::string::npos) << *health;
}

}  // namespace
}  // namespace Halvo::Core
