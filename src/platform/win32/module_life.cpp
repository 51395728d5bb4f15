#include "platform/module_life.h"

#include <mutex>

#include "platform/win32/windows_api.h"

extern "C" BOOLEAN NTAPI RtlDllShutdownInProgress(void);

namespace Halvo::Platform {

namespace {

std::mutex holdMutex;
HMODULE heldModule = nullptr;  // guarded by holdMutex

}  // namespace

// ntdll sets this flag when the process has begun to end (ExitProcess, the
// end of main, exit()): the other threads are gone by the time a DLL's
// static destructors run.
bool ProcessIsEnding() { return ::RtlDllShutdownInProgress() != FALSE; }

void HoldThisModule() {
    std::lock_guard<std::mutex> guard(holdMutex);
    if (heldModule != nullptr) return;
    HMODULE module = nullptr;
    // FROM_ADDRESS without UNCHANGED_REFCOUNT adds one reference, the one
    // FreeLibrary below gives back.
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&HoldThisModule), &module) != 0)
        heldModule = module;
}

// The host that calls this holds a reference of its own while it calls into
// the module, so giving ours back cannot unload the code running here.
void ReleaseThisModule() {
    std::lock_guard<std::mutex> guard(holdMutex);
    if (heldModule == nullptr) return;
    ::FreeLibrary(heldModule);
    heldModule = nullptr;
}

}  // namespace Halvo::Platform
