// The signals that ask a long-running host to end (interrupt, terminate).
#ifndef HALVO_PLATFORM_SIGNALS_H_
#define HALVO_PLATFORM_SIGNALS_H_

#include <string>

namespace Halvo::Platform {

// Holds back interrupt and terminate requests on the calling thread and on
// every thread it starts afterwards, so that only WaitForTerminationRequest
// receives them. Call it first in main, before any thread exists.
void BlockTerminationRequests();

// Waits until an interrupt or terminate request arrives and returns its name
// ("SIGINT", "SIGTERM"). Needs BlockTerminationRequests first; requests that
// arrive later stay held back, so a shutdown that follows is not cut short.
std::string WaitForTerminationRequest();

// For a server that reloads on a hang-up: also holds back hang-up requests
// (SIGHUP), as BlockTerminationRequests does the others. Nothing where the
// system has no such request (Windows).
void BlockReloadRequests();

// As WaitForTerminationRequest, but also returns "SIGHUP" for a hang-up
// request once BlockReloadRequests was called, and "SHUTDOWN" after
// RequestTermination.
std::string WaitForServerRequest();

// Makes the waiting thread's WaitForServerRequest return "SHUTDOWN", from
// any thread.
void RequestTermination();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_SIGNALS_H_
