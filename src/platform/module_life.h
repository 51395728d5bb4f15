// How long the code of the engine stays loaded, and whether the process is
// ending beneath it.
#ifndef HALVO_PLATFORM_MODULE_LIFE_H_
#define HALVO_PLATFORM_MODULE_LIFE_H_

namespace Halvo::Platform {

// True while the process ends and the system has already ended every thread
// but the one running the static destructors. On Windows a DLL's static
// destructors run at process end after that (inside DLL_PROCESS_DETACH, under
// the loader lock): a thread must then not be joined nor a lock waited for,
// since what holds it is gone. False elsewhere (on Linux the threads still run
// while static destructors do, so they may be stopped and joined).
bool ProcessIsEnding();

// Keeps the module (DLL or program) that holds the platform layer's code
// loaded while the engine runs threads in it: an unload of the module would
// end or strand them under the loader lock. On Windows a reference to the
// module is taken (GetModuleHandleExW) and given back by ReleaseThisModule,
// so the host's FreeLibrary without a shutdown leaves it loaded. Each Hold is
// matched by one Release; a Release without a Hold does nothing. Elsewhere
// nothing is done: a library's unload there runs its destructors on the
// unloading thread, with the engine's threads still alive to be joined.
void HoldThisModule();
void ReleaseThisModule();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_MODULE_LIFE_H_
