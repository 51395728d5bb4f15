// The working set of the current process.
#ifndef HALVO_PLATFORM_MEMORY_H_
#define HALVO_PLATFORM_MEMORY_H_

namespace Halvo::Platform {

// Hands as much of the process's unused memory back to the system as the OS
// allows. Best effort: nothing is reported. Any thread may call it.
void TrimWorkingSet();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_MEMORY_H_
