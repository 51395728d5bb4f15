// Termination requests as console control events. The handler runs on a
// thread of the system's; it records the first request and wakes the
// waiting thread. Closing the console, logging off and shutting down end the
// process as soon as the handler returns, so for those the handler holds on
// until the process ends by itself (or the system's grace time runs out),
// leaving the host its orderly shutdown.
#include "platform/signals.h"

#include <atomic>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

HANDLE g_requested = nullptr;  // manual-reset event, set by the first request
std::atomic<DWORD> g_firstEvent{~DWORD{0}};
// g_firstEvent's value after RequestTermination.
constexpr DWORD kShutdownRequested = 0x7fff0001;

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    DWORD none = ~DWORD{0};
    g_firstEvent.compare_exchange_strong(none, event);
    if (g_requested != nullptr) ::SetEvent(g_requested);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void BlockTerminationRequests() {
    if (g_requested == nullptr) g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::string WaitForTerminationRequest() {
    if (g_requested != nullptr) ::WaitForSingleObject(g_requested, INFINITE);
    const DWORD event = g_firstEvent.load();
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? "SIGINT" : "SIGTERM";
}

void BlockReloadRequests() {}

std::string WaitForServerRequest() {
    const std::string request = WaitForTerminationRequest();
    return g_firstEvent.load() == kShutdownRequested ? "SHUTDOWN" : request;
}

void RequestTermination() {
    DWORD none = ~DWORD{0};
    g_firstEvent.compare_exchange_strong(none, kShutdownRequested);
    if (g_requested != nullptr) ::SetEvent(g_requested);
}

}  // namespace Halvo::Platform
