// A host that loads HalvoEngine.dll at run time, starts the engine with
// real-time protection and ends without HalvoEngine_Shutdown in the way its
// argument names (ending_test.cpp runs it):
//   return        returns from main
//   exit          calls exit()
//   exit-thread   calls ExitProcess from another thread while this one scans
//   free          FreeLibrary, then loads the library again: the engine still
//                 runs (exit 0 only then); FreeLibrary once more and return
//   free-shutdown FreeLibrary, load again, Shutdown, FreeLibrary: the module
//                 is gone afterwards (exit 0 only then)
// Once the engine runs it creates the file HALVO_ENDING_MARK names.
// Exit codes: 0 as said, 3 the engine did not start, 4 a check failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "halvo/halvo_engine.h"

namespace {

using InitializeFn = bool (*)();
using VoidFn = void (*)();
using BoolFn = bool (*)();
using ScanFn = void (*)(const halvo_char16_t*, ScanResultC*, ProgressCallback);

std::wstring LibraryPath() {
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"HalvoEngine.dll";
}

template <typename Fn>
Fn Get(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

HMODULE Load() { return ::LoadLibraryW(LibraryPath().c_str()); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    HMODULE module = Load();
    if (module == nullptr) return 3;
    auto initialize = Get<InitializeFn>(module, "HalvoEngine_Initialize");
    auto startRealtime = Get<BoolFn>(module, "HalvoEngine_StartRealtimeProtection");
    if (!initialize || !startRealtime || !initialize()) return 3;
    // The watcher threads, the scan worker and the command server now run.
    if (!startRealtime()) return 3;
    // Tells the test that the engine runs: the file HALVO_ENDING_MARK names.
    if (const wchar_t* mark = _wgetenv(L"HALVO_ENDING_MARK")) {
        HANDLE file = ::CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }

    if (mode == L"return") return 0;
    if (mode == L"exit") std::exit(0);
    if (mode == L"exit-thread") {
        auto scanDirectory = Get<ScanFn>(module, "HalvoEngine_ScanDirectory");
        std::thread([] {
            ::Sleep(200);
            ::ExitProcess(0);
        }).detach();
        for (;;) {
            ScanResultC result;
            scanDirectory(u"C:\\windows\\system32", &result, nullptr);
        }
    }
    if (mode == L"free" || mode == L"free-shutdown") {
        if (!::FreeLibrary(module)) return 4;
        HMODULE again = Load();
        if (again != module) return 4;  // the engine's reference kept it in place
        auto initialized = Get<InitializeFn>(again, "HalvoEngine_Initialize");
        auto stopRealtime = Get<BoolFn>(again, "HalvoEngine_StopRealtimeProtection");
        // Still running: real-time protection stops (false if it had not run).
        if (!initialized() || !stopRealtime()) return 4;
        if (mode == L"free") return ::FreeLibrary(again) ? 0 : 4;
        Get<VoidFn>(again, "HalvoEngine_Shutdown")();
        ::FreeLibrary(again);
        HMODULE left = nullptr;
        const std::wstring path = LibraryPath();
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &left)) return 4;
        return 0;
    }
    return 4;
}
