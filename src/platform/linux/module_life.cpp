#include "platform/module_life.h"

namespace Halvo::Platform {

// Static destructors run at exit() and at dlclose() on the thread that asked
// for it, with every other thread still running: nothing is ending beneath
// them, and the library needs no reference of its own.
bool ProcessIsEnding() { return false; }

void HoldThisModule() {}

void ReleaseThisModule() {}

}  // namespace Halvo::Platform
