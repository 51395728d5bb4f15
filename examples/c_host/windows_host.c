/* A host for Windows that loads HalvoEngine.dll at run time, as a product
 * that ships the engine beside it would:
 *
 *   halvo-example scan PATH   scans a file or a folder (exit 0 clean, 1 a
 *                             threat, 2 an error) and prints the health score
 *   halvo-example realtime    starts real-time protection, prints the health
 *                             score, and keeps protecting until a line (or
 *                             the end) arrives on standard input
 *
 * The DLL is looked for beside this program, never on the search path. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include <halvo/halvo_engine.h>

typedef bool (*InitializeFn)(void);
typedef void (*ShutdownFn)(void);
typedef void (*ScanFn)(const halvo_char16_t*, ScanResultC*, ProgressCallback);
typedef void (*HealthFn)(SystemHealthC*);
typedef bool (*RealtimeFn)(void);

static struct {
    InitializeFn initialize;
    ShutdownFn shutdown;
    ScanFn scanFile;
    ScanFn scanDirectory;
    HealthFn health;
    RealtimeFn startRealtime;
    RealtimeFn stopRealtime;
} engine;

static FARPROC need(HMODULE dll, const char* name) {
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL) fprintf(stderr, "HalvoEngine.dll has no %s\n", name);
    return f;
}

/* Loads HalvoEngine.dll from the folder of this program. */
static int load_engine(void) {
    wchar_t path[MAX_PATH + 32];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 0;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == NULL) return 0;
    wcscpy(slash + 1, L"HalvoEngine.dll");
    HMODULE dll = LoadLibraryW(path);
    if (dll == NULL) {
        fprintf(stderr, "cannot load HalvoEngine.dll (error %lu)\n", (unsigned long)GetLastError());
        return 0;
    }
    /* GetProcAddress gives a generic function pointer; each is cast to the
     * type the header declares. */
    engine.initialize = (InitializeFn)(void (*)(void))need(dll, "HalvoEngine_Initialize");
    engine.shutdown = (ShutdownFn)(void (*)(void))need(dll, "HalvoEngine_Shutdown");
    engine.scanFile = (ScanFn)(void (*)(void))need(dll, "HalvoEngine_ScanFile");
    engine.scanDirectory = (ScanFn)(void (*)(void))need(dll, "HalvoEngine_ScanDirectory");
    engine.health = (HealthFn)(void (*)(void))need(dll, "HalvoEngine_GetSystemHealth");
    engine.startRealtime = (RealtimeFn)(void (*)(void))need(dll, "HalvoEngine_StartRealtimeProtection");
    engine.stopRealtime = (RealtimeFn)(void (*)(void))need(dll, "HalvoEngine_StopRealtimeProtection");
    return engine.initialize && engine.shutdown && engine.scanFile && engine.scanDirectory &&
           engine.health && engine.startRealtime && engine.stopRealtime;
}

static void on_progress(int32_t percent) { (void)percent; }

static int scan(const wchar_t* path) {
    halvo_char16_t wide[1024];
    size_t len = wcslen(path);
    if (len >= sizeof wide / sizeof wide[0]) {
        fprintf(stderr, "path too long\n");
        return 2;
    }
    for (size_t i = 0; i <= len; ++i) wide[i] = (halvo_char16_t)path[i];
    ScanResultC result;
    memset(&result, 0, sizeof result);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        engine.scanDirectory(wide, &result, on_progress);
    else
        engine.scanFile(wide, &result, on_progress);
    SystemHealthC health;
    engine.health(&health);
    printf("success=%d files=%u threats=%u infected=%d name=%s\n", result.success,
           (unsigned)result.filesScanned, (unsigned)result.threatsFound, result.infected,
           result.virusName);
    printf("health score=%d\n", (int)health.score);
    if (!result.success) return 2;
    return result.threatsFound > 0 || result.infected ? 1 : 0;
}

static int realtime(void) {
    if (!engine.startRealtime()) {
        fprintf(stderr, "real-time protection could not start\n");
        return 2;
    }
    SystemHealthC health;
    engine.health(&health);
    printf("realtime on, health score=%d\n", (int)health.score);
    fflush(stdout);
    char line[64];
    (void)fgets(line, sizeof line, stdin);
    engine.health(&health);
    printf("threats detected=%u\n", (unsigned)health.threatsDetected);
    return engine.stopRealtime() ? 0 : 2;
}

int wmain(int argc, wchar_t** argv) {
    const int isScan = argc == 3 && wcscmp(argv[1], L"scan") == 0;
    const int isRealtime = argc == 2 && wcscmp(argv[1], L"realtime") == 0;
    if (!isScan && !isRealtime) {
        fprintf(stderr, "usage: halvo-example scan PATH | halvo-example realtime\n");
        return 2;
    }
    if (!load_engine()) return 2;
    if (!engine.initialize()) {
        fprintf(stderr, "the engine could not start\n");
        return 2;
    }
    const int status = isScan ? scan(argv[2]) : realtime();
    engine.shutdown();
    return status;
}
