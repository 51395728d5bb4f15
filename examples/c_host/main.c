/* A minimal host: starts the engine, scans the file or folder given on the
 * command line and prints the outcome and the health summary. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <halvo/halvo_engine.h>

/* ASCII/UTF-8 bytes widened unit by unit; enough for an example. */
static void widen(const char* in, halvo_char16_t* out, size_t cap) {
    size_t i = 0;
    for (; in[i] != '\0' && i + 1 < cap; ++i) out[i] = (unsigned char)in[i];
    out[i] = 0;
}

static void on_progress(int32_t percent) { fprintf(stderr, "\r%3d%%", (int)percent); }

/* An engine without signatures would call everything clean: say so, and
 * note it for the exit status. */
static void on_warning(const char* text, void* context) {
    fprintf(stderr, "warning: %s\n", text);
    if (strncmp(text, HALVO_NO_SIGNATURES_TEXT, strlen(HALVO_NO_SIGNATURES_TEXT)) == 0) *(int*)context = 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    if (!HalvoEngine_Initialize()) {
        fprintf(stderr, "the engine could not start\n");
        return 2;
    }

    int no_signatures = 0;
    HalvoEngine_GetWarnings(on_warning, &no_signatures);

    halvo_char16_t path[1024];
    widen(argv[1], path, sizeof path / sizeof path[0]);
    struct stat st;
    ScanResultC result;
    memset(&result, 0, sizeof result);
    if (stat(argv[1], &st) == 0 && S_ISDIR(st.st_mode))
        HalvoEngine_ScanDirectory(path, &result, on_progress);
    else
        HalvoEngine_ScanFile(path, &result, on_progress);
    fprintf(stderr, "\n");

    SystemHealthC health;
    HalvoEngine_GetSystemHealth(&health);
    HalvoEngine_Shutdown();

    printf("success=%d files=%u threats=%u infected=%d name=%s\n", result.success,
           (unsigned)result.filesScanned, (unsigned)result.threatsFound, result.infected,
           result.virusName);
    printf("health score=%d\n", (int)health.score);
    if (!result.success || no_signatures) return 2;
    return result.threatsFound > 0 || result.infected ? 1 : 0;
}
