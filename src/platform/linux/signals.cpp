/*
 * Reports SIGINT, SIGTERM and SIGHUP as strings from a blocking sigwait rather than through
 * handlers. The Block functions must run before other threads start, since threads inherit the
 * mask and an unblocked signal would take its default action. RequestTermination sets g_shutdown
 * so that WaitForServerRequest can tell the program's own SIGTERM from an outside one.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace Halvo::Platform {
namespace {

sigset_t TerminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

std::atomic<bool> g_reload{false};
std::atomic<bool> g_shutdown{false};

}  // namespace

void BlockTerminationRequests() {
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string WaitForTerminationRequest() {
    const sigset_t set = TerminationSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

void BlockReloadRequests() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_reload = true;
}

std::string WaitForServerRequest() {
    sigset_t set = TerminationSet();
    if (g_reload) sigaddset(&set, SIGHUP);
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    if (signal == SIGHUP) return "SIGHUP";
    // Clearing the flag here makes a later outside SIGTERM read as SIGTERM.
    if (signal == SIGTERM && g_shutdown.exchange(false)) return "SHUTDOWN";
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

void RequestTermination() {
    g_shutdown = true;
    ::kill(::getpid(), SIGTERM);
}

}  // namespace Halvo::Platform
