// How much a client that hangs up costs the pipe server, counted in the
// receive calls the server makes (this file stands in for recv, so that the
// count covers the server's own calls).
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/pipe_server.h"
#include "platform/pipe_client.h"
#include "support/machine_root.h"

namespace {
std::atomic<long> g_recvCalls{0};
}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Recv>(::dlsym(RTLD_NEXT, "recv"));
    g_recvCalls.fetch_add(1);
    return real(fd, buffer, size, flags);
}

namespace Halvo::Platform {
namespace {

using namespace std::chrono_literals;

TEST(MessagePipeHangUpTest, AClientThatClosesItsEndIsLetGoAtOnce) {
    Testing::MachineRoot root;
    constexpr std::u16string_view kName = u"\\\\.\\pipe\\HangUp";
    MessagePipeServer server;
    ASSERT_FALSE(server.Listen(kName));
    struct Case {
        const char* what;
        int messages;  // sent before hanging up, none of them read
    } cases[] = {{"nothing sent", 0}, {"one request left unread", 1}, {"an empty message left", -1}};
    for (const Case& c : cases) {
        {
            MessagePipeClient client;
            ASSERT_FALSE(client.Connect(kName, 5s));
            if (c.messages < 0) {
                ASSERT_FALSE(client.Send(""));
            }
            for (int i = 0; i < c.messages; ++i) {
                ASSERT_FALSE(client.Send("{\"command\":\"getHealth\"}"));
            }
        }
        ASSERT_FALSE(server.WaitForClient());
        g_recvCalls = 0;
        server.Disconnect();
        EXPECT_LE(g_recvCalls.load(), 4) << c.what;
    }
}

}  // namespace
}  // namespace Halvo::Platform
