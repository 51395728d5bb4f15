// Message-mode named pipes on CreateNamedPipeW.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pipe_server.h"
#include "platform/pipe_client.h"
#include "support/win32_scratch.h"

#include <aclapi.h>
#include <sddl.h>

namespace Halvo::Platform {
namespace {

using namespace std::chrono_literals;

// Pipe names are shared by the whole system, so each test takes a fresh one and does not meet
// another run's server.
std::u16string PipeName() {
    const std::wstring name = L"\\\\.\\pipe\\" + Testing::UniqueName(L"HalvoTest");
    return std::u16string(name.begin(), name.end());
}

// A client that sends `request` and returns the answer (or the error text).
std::future<std::string> Ask(std::u16string name, std::string request) {
    // The client needs a thread of its own, since the test's thread is the server. Name and
    // request are captured by copy because Ask returns while the client is still running. Errors
    // come back as text with the failed step in front, so a comparison with the expected answer
    // shows where it broke.
    return std::async(std::launch::async, [name, request] {
        MessagePipeClient client;
        if (auto ec = client.Connect(name)) return "connect: " + ec.message();
        if (auto ec = client.Send(request)) return "send: " + ec.message();
        std::string answer;
        if (auto ec = client.Receive(answer, 10s)) return "receive: " + ec.message();
        return answer;
    });
}

TEST(Win32MessagePipeTest, AnswersWholeMessagesOfAnySize) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    EXPECT_TRUE(server.IsListening());
    char buffer[4095];
    // The second answer is 3 << 20 = 3,145,728 bytes, far more than one buffer. The second round
    // also shows that the server takes another client after Disconnect without a new Listen.
    for (const std::string& answer : {std::string("pong"), std::string(3 << 20, 'r')}) {
        auto reply = Ask(name, std::string(4095, 'q'));
        ASSERT_FALSE(server.WaitForClient());
        std::size_t length = 0;
        ASSERT_FALSE(server.ReadMessage(buffer, length, 5s));
        // The request fills the buffer exactly, which is still accepted. One byte more is refused
        // in a later test.
        EXPECT_EQ(length, 4095u);
        ASSERT_FALSE(server.WriteMessage(answer));
        // What was sent is still read by the client after the disconnect.
        server.Disconnect();
        EXPECT_EQ(reply.get(), answer);
    }
}

TEST(Win32MessagePipeTest, AnAnswerSentBeforeAStopIsStillRead) {
    // A server being stopped (woken) answers the request in hand and
    // disconnects; the client reads only afterwards.
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    MessagePipeClient client;
    // Connecting runs on another thread because WaitForClient blocks this one. The lambda refers
    // to locals, so its result is collected before the client is used here.
    auto connected = std::async(std::launch::async, [&] { return client.Connect(name); });
    ASSERT_FALSE(server.WaitForClient());
    ASSERT_FALSE(connected.get());
    ASSERT_FALSE(client.Send("ping"));
    char buffer[4095];
    std::size_t length = 0;
    ASSERT_FALSE(server.ReadMessage(buffer, length, 5s));
    // Wake comes before the answer on purpose: it ends waits, but must not keep the reply from
    // being written.
    server.Wake();
    ASSERT_FALSE(server.WriteMessage("pong"));
    // Disconnect may have to wait for the client to read, so it runs beside the test. The pause
    // afterwards lets it begin while the answer is still unread.
    auto disconnected = std::async(std::launch::async, [&] { server.Disconnect(); });
    std::this_thread::sleep_for(200ms);
    std::string answer;
    EXPECT_FALSE(client.Receive(answer, 5s));
    EXPECT_EQ(answer, "pong");
    // Once the answer has been read, nothing may hold Disconnect back any longer.
    EXPECT_EQ(disconnected.wait_for(5s), std::future_status::ready);
}

TEST(Win32MessagePipeTest, LongerMessagesAreRefusedUnread) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    MessagePipeClient client;
    auto connected = std::async(std::launch::async, [&] { return client.Connect(name); });
    ASSERT_FALSE(server.WaitForClient());
    ASSERT_FALSE(connected.get());
    // One byte more than the server's buffer of 4095 holds.
    ASSERT_FALSE(client.Send(std::string(4096, 'x')));
    char buffer[4095];
    // Starts at a value other than 0, so that the check below proves that the refusal resets it.
    std::size_t length = 99;
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::message_size);
    EXPECT_EQ(length, 0u);
    // It stays unread, and is refused again.
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::message_size);
    // Unanswered: the client learns that the server dropped it.
    server.Disconnect();
    std::string answer;
    EXPECT_EQ(client.Receive(answer, 5s), std::errc::connection_aborted);
}

TEST(Win32MessagePipeTest, ReadsAreBoundedAndEndWhenTheClientGoes) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    MessagePipeClient client;
    auto connected = std::async(std::launch::async, [&] { return client.Connect(name); });
    ASSERT_FALSE(server.WaitForClient());
    ASSERT_FALSE(connected.get());
    char buffer[64];
    std::size_t length = 0;
    const auto start = std::chrono::steady_clock::now();
    // A connected but silent client uses up the whole 200 ms. The 3 s bound below is wide so that
    // a slow machine does not fail the test.
    EXPECT_EQ(server.ReadMessage(buffer, length, 200ms), std::errc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    client.Close();
    // The two errors differ: a client that left is connection_aborted until the server
    // disconnects, and after that there is no connection at all.
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::connection_aborted);
    server.Disconnect();
    EXPECT_EQ(server.ReadMessage(buffer, length, 5s), std::errc::not_connected);
}

TEST(Win32MessagePipeTest, OneServerOwnsTheName) {
    const auto name = PipeName();
    MessagePipeServer first, second;
    ASSERT_FALSE(first.Listen(name));
    EXPECT_EQ(second.Listen(name), std::errc::device_or_resource_busy);
    // Closing gives the name up at once, so the other server can take it.
    first.Close();
    EXPECT_FALSE(second.Listen(name));
    EXPECT_EQ(first.Listen(u"C:\\not\\a\\pipe"), std::errc::invalid_argument);
    MessagePipeClient client;
    // A new name on which nobody listens.
    EXPECT_EQ(client.Connect(PipeName()), std::errc::no_such_file_or_directory);
}

TEST(Win32MessagePipeTest, ClientsBelieveOnlyAServerOfTheirOwn) {
    // A pipe owned by Everyone stands for one made by another user.
    const auto name = PipeName();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner is Everyone, and everyone is granted full access, so that access rights are not
    // what stops the client.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                     &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::wstring wide(name.begin(), name.end());
    HANDLE foreign = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                        1, 4096, 4096, 0, &attributes);
    ::LocalFree(descriptor);
    if (foreign == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this user may not give a pipe another owner";
    MessagePipeClient client;
    // The pipe can be reached, yet Connect refuses it because of its owner, before any request has
    // been sent.
    EXPECT_EQ(client.Connect(name, 2s), std::errc::operation_not_permitted);
    ::CloseHandle(foreign);
}

TEST(Win32MessagePipeTest, AServerFindingItsNameTakenSaysWhoHoldsIt) {
    // A pipe made first by another (here: without the owner's lock).
    const auto name = PipeName();
    const std::wstring wide(name.begin(), name.end());
    HANDLE squatter = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                         1, 4096, 4096, 0, nullptr);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    MessagePipeServer server;
    EXPECT_EQ(server.Listen(name), std::errc::device_or_resource_busy);
    // The text is meant for a person, so only the part that leads to the user is checked.
    const std::string holder = server.NameHolder();
    EXPECT_NE(holder.find("of user "), std::string::npos) << holder;
    ::CloseHandle(squatter);
    // A failed Listen leaves the server usable. Once it has the name itself, the text about the
    // earlier holder is gone.
    EXPECT_FALSE(server.Listen(name));
    EXPECT_EQ(server.NameHolder(), "");
}

TEST(Win32MessagePipeTest, TheServerJudgesItsClientsToken) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    // These questions return a reason for refusal, or nothing when all is well. Without a client
    // the answer is a reason, so a caller cannot take it for consent.
    EXPECT_EQ(server.ClientLacksServerRights().value_or(""), "no client is connected");
    auto reply = Ask(name, "q");
    ASSERT_FALSE(server.WaitForClient());
    // A client of this very process has the server's rights, and may write
    // where the server may.
    EXPECT_EQ(server.ClientLacksServerRights().value_or("has them"), "has them");
    const Testing::ScratchFolder scratch;
    // The file does not exist yet, so what counts is whether it could be created in its folder.
    EXPECT_EQ(server.ClientCannotWrite(scratch.Path() / L"new.txt", false).value_or("may"), "may");
    const auto refusal = server.ClientCannotWrite(scratch.Path() / L"no-such-folder" / L"new.txt", false);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("the client may not create files in "), std::string::npos) << *refusal;
    // Acting as the client: files made meanwhile are the client's (here,
    // this process's own user), and the thread is itself again after.
    ASSERT_FALSE(server.ActAsClient());
    const auto made = scratch.Write(L"as-client.txt", "x");
    // The thread must be itself again before the checks below, which would otherwise run with the
    // client's identity.
    server.StopActingAsClient();
    HANDLE token = nullptr;
    // A thread has a token of its own only while it acts as someone else, so the failure of this
    // call proves the return.
    EXPECT_FALSE(::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    // Points into the descriptor, which is therefore freed only after the comparison.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(made.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                      nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    HANDLE process = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &process));
    // The structure is followed by the SID that it points to, so the buffer has to be larger than
    // TOKEN_USER alone.
    BYTE user[256];
    DWORD size = sizeof user;
    ASSERT_TRUE(::GetTokenInformation(process, TokenUser, user, size, &size));
    ::CloseHandle(process);
    // Files made by an elevated administrator may belong to the Administrators group instead of
    // the user, so either owner is accepted.
    EXPECT_TRUE(::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) ||
                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ::LocalFree(descriptor);
    ASSERT_FALSE(server.WriteMessage("a"));
    server.Disconnect();
    EXPECT_EQ(reply.get(), "a");
    // After Disconnect there is nobody left to act as.
    EXPECT_EQ(server.ActAsClient(), std::errc::not_connected);
}

TEST(Win32MessagePipeTest, ThePipeCarriesAMandatoryLabelAtTheServersIntegrity) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    const std::wstring wide(name.begin(), name.end());
    // READ_CONTROL is enough to read the label; the full SACL would need a special privilege.
    HANDLE client = ::CreateFileW(wide.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL sacl = nullptr;
    const DWORD rc = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                       nullptr, &sacl, &descriptor);
    ::CloseHandle(client);
    ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                       LABEL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl = text;
    ::LocalFree(text);
    ::LocalFree(descriptor);
    // As with the folder's DACL, only Wine is excused. On Windows a missing label fails the check
    // below.
    if (sddl.find(L"ML") == std::wstring::npos && Testing::RunsOnWine())
        GTEST_SKIP() << "Wine keeps no mandatory label on a pipe (read back: \"" << std::string(sddl.begin(), sddl.end())
                     << "\")";
    // NW forbids writing from a lower integrity level. The level itself is left out of the
    // comparison, since it depends on how the tests are run.
    EXPECT_NE(sddl.find(L"(ML;;NW;;;"), std::wstring::npos) << std::string(sddl.begin(), sddl.end());
}

TEST(Win32MessagePipeTest, WakeEndsWaitsUntilCleared) {
    const auto name = PipeName();
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(name));
    auto waiting = std::async(std::launch::async, [&] { return server.WaitForClient(); });
    // Gives the wait time to begin. A Wake that came first would end it too, because it stays in
    // force until cleared.
    std::this_thread::sleep_for(100ms);
    server.Wake();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), std::errc::operation_canceled);
    // Pause returns true when woken, here without using up its 10 s. After ClearWake it runs its
    // full 20 ms and returns false.
    EXPECT_TRUE(server.Pause(10s));
    server.ClearWake();
    EXPECT_FALSE(server.Pause(20ms));
    // The instance still serves after a cancelled wait.
    auto reply = Ask(name, "ping");
    ASSERT_FALSE(server.WaitForClient());
    char buffer[16];
    std::size_t length = 0;
    ASSERT_FALSE(server.ReadMessage(buffer, length, 5s));
    EXPECT_EQ(std::string(buffer, length), "ping");
    ASSERT_FALSE(server.WriteMessage("pong"));
    server.Disconnect();
    EXPECT_EQ(reply.get(), "pong");
}

}  // namespace
}  // namespace Halvo::Platform
