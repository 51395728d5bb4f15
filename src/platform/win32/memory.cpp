#include "platform/memory.h"

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

// (SIZE_T)-1 for both limits removes as many pages as possible from the
// working set; they come back on demand.
void TrimWorkingSet() {
    ::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

}  // namespace Halvo::Platform
