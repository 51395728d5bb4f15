/* Halvo security engine: the exported C interface.
 *
 * A host loads libHalvoEngine, calls HalvoEngine_Initialize once, then any of
 * the other functions from any thread, and HalvoEngine_Shutdown last (never
 * while another thread is inside an export). Every function runs on the
 * caller's thread and contains every failure: nothing is thrown, scans report
 * success = 0 in their record, the boolean functions return false.
 *
 * Paths cross the boundary as NUL-terminated UTF-16 (16-bit code units);
 * threat names as NUL-terminated 8-bit text (UTF-8). The records belong to the
 * caller; the library keeps no pointer to them, nor to the path, after a call.
 *
 * Ending without HalvoEngine_Shutdown. A process may end in any way while the
 * engine runs (return from main, exit(), ExitProcess from any thread): it ends
 * at once, and the engine's threads end with it; the report history is saved
 * where that needs no wait. On Windows the library keeps itself loaded from
 * HalvoEngine_Initialize until HalvoEngine_Shutdown: a FreeLibrary in between
 * gives back the host's reference only, the engine keeps running, and a later
 * LoadLibrary finds it still initialised. Call HalvoEngine_Shutdown before the
 * last FreeLibrary to let the library go; after FreeLibrary, call nothing
 * through the pointers it had given. A failed HalvoEngine_Initialize keeps it
 * loaded too, until a later start is shut down or the process ends.
 */
#ifndef HALVO_ENGINE_H_
#define HALVO_ENGINE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(HALVO_ENGINE_BUILDING)
#    define HALVO_API __declspec(dllexport)
#  else
#    define HALVO_API __declspec(dllimport)
#  endif
#else
#  define HALVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
typedef char16_t halvo_char16_t;
#else
typedef uint_least16_t halvo_char16_t;
#endif

/* Progress of a folder scan, 0 to 100, called on the scanning thread. */
typedef void (*ProgressCallback)(int32_t percent);

/* Result of a file or folder scan: 2336 bytes. */
typedef struct ScanResultC {
    bool success;           /* the operation ran to its end */
    uint32_t filesScanned;  /* low 32 bits of the engine's count */
    uint32_t threatsFound;  /* low 32 bits of the engine's count */
    int64_t duration;       /* milliseconds */
    bool infected;
    char virusName[256];            /* NUL-terminated; empty when clean */
    halvo_char16_t filePath[1024];  /* NUL-terminated; empty for folders */
} ScanResultC;

/* Health summary: 96 bytes. */
typedef struct SystemHealthC {
    int32_t score;                  /* 0, 70 or 100 */
    bool realtimeActive;
    halvo_char16_t dbVersion[32];   /* NUL-terminated, e.g. "1.2.3" */
    uint32_t threatsDetected;
    uint32_t quarantinedItems;
    uint64_t reserved1;             /* always 0 */
    uint64_t reserved2;             /* always 0 */
} SystemHealthC;

#ifdef __cplusplus
#  define HALVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define HALVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
HALVO_STATIC_ASSERT(sizeof(ScanResultC) == 2336, "ScanResultC size");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, success) == 0, "success");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, filesScanned) == 4, "filesScanned");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, threatsFound) == 8, "threatsFound");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, duration) == 16, "duration");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, infected) == 24, "infected");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, virusName) == 25, "virusName");
HALVO_STATIC_ASSERT(offsetof(ScanResultC, filePath) == 282, "filePath");
HALVO_STATIC_ASSERT(sizeof(SystemHealthC) == 96, "SystemHealthC size");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, score) == 0, "score");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, realtimeActive) == 4, "realtimeActive");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, dbVersion) == 6, "dbVersion");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, threatsDetected) == 72, "threatsDetected");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, quarantinedItems) == 76, "quarantinedItems");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, reserved1) == 80, "reserved1");
HALVO_STATIC_ASSERT(offsetof(SystemHealthC, reserved2) == 88, "reserved2");
#undef HALVO_STATIC_ASSERT

/* Starts the engine (true also when it already runs); false on failure, with
 * the reason in halvo.log. */
HALVO_API bool HalvoEngine_Initialize(void);
/* Stops the engine; a no-op when it is not running. */
HALVO_API void HalvoEngine_Shutdown(void);

/* Scans one file. A null result returns at once; a non-null callback is
 * installed for later folder scans (a single file reports no progress). */
HALVO_API void HalvoEngine_ScanFile(const halvo_char16_t* path, ScanResultC* result,
                                    ProgressCallback callback);
/* Scans a folder and its subfolders; virusName and filePath stay empty. */
HALVO_API void HalvoEngine_ScanDirectory(const halvo_char16_t* path, ScanResultC* result,
                                         ProgressCallback callback);
/* Scans the system folders (not their subfolders). */
HALVO_API void HalvoEngine_QuickScan(ScanResultC* result, ProgressCallback callback);
/* Scans the whole system drive. */
HALVO_API void HalvoEngine_FullScan(ScanResultC* result, ProgressCallback callback);

/* Fills the health record; score 0 and dbVersion "0.0.0" when not started. */
HALVO_API void HalvoEngine_GetSystemHealth(SystemHealthC* health);

/* Starts watching the system folders; changed files are scanned once they
 * settle and detections are logged. True also when already running; false
 * when the engine is not running or a watcher cannot be started. */
HALVO_API bool HalvoEngine_StartRealtimeProtection(void);
/* Stops it; true also when it was not running, false when the engine is not
 * running. */
HALVO_API bool HalvoEngine_StopRealtimeProtection(void);
/* Reloads the signature database (virus.db) into the running engine and
 * records the update in the report history. False when the engine is not
 * running or the file cannot be loaded (the reason is in halvo.log); the
 * signatures loaded before then stay in use. */
HALVO_API bool HalvoEngine_UpdateDatabase(void);

/* ---- Extension, beside the ten functions above ---- */

/* Threat names come from the signature database byte for byte; in every
 * record and callback of this interface their control characters (NUL
 * included) are given as '?'. */

/* One infected file: its path (as scanned, or below the scanned folder as the
 * caller spelled it), the threat name and its severity (1 to 4). The strings
 * are valid only during the call. */
typedef void (*ThreatFoundCallback)(const halvo_char16_t* path, const char* virusName,
                                    int32_t severity, void* context);

/* One path that a scan could not check, and why ("cannot be read: Permission
 * denied", "the folder cannot be listed: ..."); `path` is null when the error
 * concerns no one path (no signatures are loaded, no system folder exists).
 * Empty files, and files that vanish before they are read, hold nothing to
 * check and are not reported. The strings are valid only during the call. */
typedef void (*ScanErrorCallback)(const halvo_char16_t* path, const char* reason, void* context);

/* Scans a folder with its subfolders, exactly as HalvoEngine_ScanDirectory,
 * when `path` names one, else a file, exactly as HalvoEngine_ScanFile; fills
 * `result` in the same way. Then, when `onThreat` is not null, calls it on
 * the caller's thread once for each infected file, in the order found, and
 * `onError`, when not null, once for each path that could not be checked,
 * with `context` passed through. When the engine holds no signatures nothing
 * is scanned: `result` is zero-filled (success 0) and `onError` is called
 * once with a null path. A null result returns at once. */
HALVO_API void HalvoEngine_ScanPath(const halvo_char16_t* path, ScanResultC* result,
                                    ProgressCallback progress, ThreatFoundCallback onThreat,
                                    ScanErrorCallback onError, void* context);

/* The system scans of HalvoEngine_ScanSystem. */
#define HALVO_QUICK_SCAN 0
#define HALVO_FULL_SCAN 1

/* Runs a quick scan (HALVO_QUICK_SCAN), exactly as HalvoEngine_QuickScan, or
 * a full scan (HALVO_FULL_SCAN), exactly as HalvoEngine_FullScan, and fills
 * `result` in the same way. Then calls `onThreat` and `onError` as
 * HalvoEngine_ScanPath does; paths are below the scanned system folders
 * ("C:\Users\a.exe"). A drive C: on which none of the quick scan's folders
 * exists is reported to `onError` with a null path. With no signatures
 * loaded, nothing is scanned, as for HalvoEngine_ScanPath. Another `kind`
 * zero-fills `result`. A null result returns at once. */
HALVO_API void HalvoEngine_ScanSystem(int32_t kind, ScanResultC* result, ProgressCallback progress,
                                      ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                      void* context);

/* The start of the warning, and of the scan error, of an engine that holds no
 * signatures. */
#define HALVO_NO_SIGNATURES_TEXT "no signatures are loaded"

/* One condition that makes the engine's answers less than they seem. */
typedef void (*EngineWarningCallback)(const char* text, void* context);

/* Calls `onWarning` on the caller's thread once for each such condition of
 * the running engine: no signatures are loaded (with the reason), real-time
 * protection runs but watches none of its folders. Nothing when all is well
 * or the engine is not running. */
HALVO_API void HalvoEngine_GetWarnings(EngineWarningCallback onWarning, void* context);

/* Sets the folders real-time protection watches from its next start on, each
 * with its subfolders: `count` NUL-terminated paths, Windows-form
 * ("C:\\Users\\Public") or native ("/srv/uploads"), in place of the
 * configuration's realtime.paths; a count of 0 goes back to those (or, when
 * the configuration has none, to the system folders). False when the engine
 * is not running or an argument is null. */
HALVO_API bool HalvoEngine_SetRealtimePaths(const halvo_char16_t* const* paths, size_t count);

/* Whether real-time protection, from its next start on, also blocks the
 * opens and execs of infected files below its folders before they happen
 * (Linux with root: fanotify permission events), as the configuration's
 * realtime.block does. Where it cannot, the log says why and protection
 * scans files after they are written. False when the engine is not running. */
HALVO_API bool HalvoEngine_SetOnAccessBlocking(bool on);

/* Calls `onFolder` on the caller's thread once for each folder running
 * real-time protection watches, in order; nothing while it is off. */
HALVO_API void HalvoEngine_GetWatchedFolders(EngineWarningCallback onFolder, void* context);

/* Calls `onText` on the caller's thread once with what the running engine's
 * last database update did, in words: what it fetched from where ("fetched
 * sequence 5 from https://...: virus.db 1.0.2 -> 1.0.3"), that the server had
 * nothing newer, why the fetch failed, or that no update server and key are
 * set so only the files on disk were reloaded. Nothing before the first
 * update or when the engine is not running. */
HALVO_API void HalvoEngine_GetLastUpdate(EngineWarningCallback onText, void* context);

/* How the scans of HalvoEngine_ScanPathWith and HalvoEngine_ScanSystemWith
 * run. `size` is sizeof(HalvoScanOptionsC) as the caller knows it, so that
 * fields added at the end later are read only when the caller set them. */
typedef struct HalvoScanOptionsC {
    uint32_t size;
    /* Threads that read and match the files of folders: 0 one per processor
     * core, 1 the calling thread alone. Whatever the number, the counts, the
     * infected files, the paths not checked and their order are those of 1; the progress callback
     * is called on the calling thread only, never twice at once; each file is
     * matched against one signature database whole, also when the database
     * is reloaded during the scan. */
    uint32_t jobs;
    /* HALVO_SCAN_ALL_FILES: the files of folders are checked whatever their
     * extension (files with the system attribute are still skipped).
     * HALVO_SCAN_FOLDER or HALVO_SCAN_FILE (HalvoEngine_ScanPathWith only,
     * not both): the caller has looked at the path and found a folder, or a
     * regular file; the engine takes it as that without looking again. What
     * the scan then finds there is reported as always. */
    uint32_t flags;
    /* At most this many bytes of each file are examined: 0, or more than
     * the engine's own limit (100 MiB), is that limit. */
    uint64_t maxFileSize;
    /* Glob patterns (UTF-16, null-terminated) that choose the files of
     * folders by their path below the scanned folder, parts joined by '/':
     * `*` and `?` within one part, `**` for any number of parts, a trailing
     * '/' for folders only; a pattern without '/' matches the name at any
     * depth; ASCII letters match either case. A file or folder an exclude
     * pattern matches is not opened (a folder not listed); with include
     * patterns, a file is checked only when one matches it or a folder it is
     * in, and then whatever its extension. Null arrays with counts 0 choose
     * all. A file named as `path`
     * itself is always checked. */
    const halvo_char16_t* const* include;
    uint32_t includeCount;
    uint32_t excludeCount;
    const halvo_char16_t* const* exclude;
    /* When not null, called after the scan (after `onThreat`'s calls), on
     * the caller's thread, once for each file that was examined only in part
     * because it is longer than the bytes examined: its path as for
     * `onThreat`, its length and the bytes examined. */
    void (*onPartial)(const halvo_char16_t* path, uint64_t size, uint64_t examined, void* context);
    /* When `databaseCount` is not 0: the scan uses these signature databases
     * (UTF-16 paths, null-terminated), in this order, instead of the
     * machine's: each a virus.db, a signature pack (.hsp) or a text source
     * (.hdb, .hsb, .ndb or the line form). When one cannot be used nothing is
     * scanned: `result` says success 0 and `onError` is called, with a null
     * path, once for each such database and why. HalvoEngine_ScanPathWith
     * only; the machine's databases stay in use for everything else. */
    const halvo_char16_t* const* databases;
    uint32_t databaseCount;
    /* Archives, compressed files, documents and mail are opened and their
     * members scanned too (config.json's scan section sets what and how
     * far). When not null, called in place of `onThreat` for a threat found
     * inside such a file: `path` is the file, `member` where inside it lies
     * (UTF-8, the names of nested members joined by '!', e.g.
     * "inv.zip!evil.exe"; control characters and bytes that are not UTF-8
     * given as '?'; the stream of a compressed file that stores no name is
     * named after the file, "x.tgz" holding "x.tar", any other member
     * without a name by its position, "#1"). */
    void (*onMemberThreat)(const halvo_char16_t* path, const char* member, const char* virusName,
                           int32_t severity, void* context);
    /* When not null, called after `onPartial`'s calls once for each member of
     * a container that was examined only in part: its file's path, the
     * member ("" for the file itself, as for a container cut short) and why
     * ("encrypted", "unsupported compression method 12", "cut short",
     * "decoded size limit", "compression ratio limit", "nesting depth
     * limit", "member count limit", "total decoded size limit", "time
     * limit", "malformed: ..."). */
    void (*onMemberPartial)(const halvo_char16_t* path, const char* member, const char* reason,
                            void* context);
    /* When not null, called once after a folder scan or a system scan
     * (after `onMemberPartial`'s calls) with the number of files of its
     * folders that the extension rule passed over: neither read nor counted
     * in `filesScanned`. HALVO_SCAN_ALL_FILES, or include patterns, check
     * them. Not called for the scan of one file. */
    void (*onPassedOver)(uint64_t files, void* context);
} HalvoScanOptionsC;

#define HALVO_SCAN_ALL_FILES 1u
#define HALVO_SCAN_FOLDER 2u
#define HALVO_SCAN_FILE 4u

/* As HalvoEngine_ScanPath, run as `options` say (null: as
 * HalvoEngine_ScanPath, on the calling thread); `onPartial` and
 * `onMemberPartial` are called after `onThreat` and `onError`. */
HALVO_API void HalvoEngine_ScanPathWith(const halvo_char16_t* path, const HalvoScanOptionsC* options,
                                        ScanResultC* result, ProgressCallback progress,
                                        ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                        void* context);

/* As HalvoEngine_ScanSystem, run as `options` say (null: as
 * HalvoEngine_ScanSystem, on the calling thread). */
HALVO_API void HalvoEngine_ScanSystemWith(int32_t kind, const HalvoScanOptionsC* options,
                                          ScanResultC* result, ProgressCallback progress,
                                          ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                          void* context);
/* What HalvoEngine_ProbePipe found. */
#define HALVO_PIPE_FREE 0     /* the command pipe can be taken */
#define HALVO_PIPE_BUSY 1     /* another live server holds it; the engine's
                                 server takes it over once that one ends */
#define HALVO_PIPE_UNUSABLE 2 /* it can never be taken here; see `reason` */

/* Tries to take the command pipe "\\.\pipe\HalvoEngine" as the engine's
 * server does when the engine starts, and gives it up at once, so that a host
 * can refuse to serve before it starts the engine. Needs no running engine.
 * Returns one of the HALVO_PIPE_ values; for HALVO_PIPE_UNUSABLE, `reason`
 * (when not null) gets why, as NUL-terminated UTF-8 cut to `reasonSize`
 * bytes, e.g. that the pipe folder is not private. */
HALVO_API int32_t HalvoEngine_ProbePipe(char* reason, size_t reasonSize);

/* Why the last HalvoEngine_Initialize failed: returns 1 and puts the reason
 * (NUL-terminated UTF-8, cut to `reasonSize` bytes, e.g. that the engine
 * cannot create its log, naming it) in `reason` when it is not null; returns
 * 0, with `reason` empty, when the last call succeeded or none was made. */
HALVO_API int32_t HalvoEngine_GetStartError(char* reason, size_t reasonSize);

/* Writes the matcher cache beside the signature database file at `path`
 * ("virus.db.matcher": which matcher scans it fastest on this machine, and
 * the compiled matcher when that one wins), as a running engine does in the
 * background after loading a database without one, and returns once it is
 * written, so that the first start with that database neither compiles nor
 * measures. Needs no running engine. True when the cache is in place, or the
 * build keeps none (builds without Hyperscan); false when the file cannot be
 * loaded or the cache written, with `reason` (when not null) set as for
 * HalvoEngine_ProbePipe. */
HALVO_API bool HalvoEngine_PrepareMatcherCache(const halvo_char16_t* path, char* reason, size_t reasonSize);

/* Scans `size` bytes held in memory as a file named `name` (for the report
 * and the log, as HalvoEngine_ScanFile's path; null is "stdin"), the first
 * `maxFileSize` of `options` (or 100 MiB) of them, and fills `result` as
 * HalvoEngine_ScanFile does: success false when `size` is 0. Then calls
 * `onThreat` when infected and `options->onPartial` when the content is
 * longer than the bytes examined. With no signatures loaded nothing is
 * scanned, as for HalvoEngine_ScanPath. The scan is recorded as a file scan
 * is. */
HALVO_API void HalvoEngine_ScanBuffer(const void* data, uint64_t size, const halvo_char16_t* name,
                                      const HalvoScanOptionsC* options, ScanResultC* result,
                                      ThreatFoundCallback onThreat, ScanErrorCallback onError,
                                      void* context);

/* Closes halvo.log and opens it again, as a server does after the file was
 * rotated. False when the engine is not running or the file cannot be
 * opened (later lines are then lost). */
HALVO_API bool HalvoEngine_ReopenLog(void);

/* Sets the function called for each infected file that real-time
 * protection finds (path as monitored, threat, severity, `context`), on an
 * engine thread, one call at a time, after the file's log line; null stops
 * the calls. Replacing it waits for a call under way to return. */
HALVO_API void HalvoEngine_SetRealtimeThreatCallback(ThreatFoundCallback onThreat, void* context);

/* ---- Quarantine (extension) ----
 *
 * A quarantined file is moved out of its place into the engine's quarantine
 * folder, enciphered, with a record of where it was, its threat, time, size,
 * SHA-256 and mode, so that it can be restored byte for byte. Items are named
 * by an id of 16 lower-case hex digits. */

/* Quarantine the file even when no threat is detected in it. */
#define HALVO_QUARANTINE_FORCE 1u
/* Restore over an existing file of the same name. */
#define HALVO_RESTORE_OVERWRITE 1u

/* Outcome of a quarantine, restore or delete: 3362 bytes. */
typedef struct QuarantineResultC {
    bool success;
    char id[32];                /* NUL-terminated: the item concerned */
    char threatName[256];       /* NUL-terminated; empty when none was detected */
    char error[1024];           /* NUL-terminated UTF-8: why it failed; empty on success */
    halvo_char16_t path[1024];  /* NUL-terminated: the file quarantined, or where it was restored */
} QuarantineResultC;

/* One item, as HalvoEngine_ListQuarantine hands it out. The strings are
 * NUL-terminated and valid only during the callback. */
typedef struct QuarantineItemC {
    int64_t quarantineTime;              /* seconds since 1970 UTC */
    uint64_t size;                       /* bytes of the original file */
    uint32_t mode;                       /* POSIX mode bits (07777); 0 on Windows */
    uint32_t attributes;                 /* Windows attribute bits */
    const char* id;
    const halvo_char16_t* originalPath;  /* as the engine named the file */
    const halvo_char16_t* nativePath;    /* where it was on this machine */
    const char* threatName;              /* empty when quarantined by force */
    const char* sha256;                  /* 64 lower-case hex digits */
} QuarantineItemC;

typedef void (*QuarantineItemCallback)(const QuarantineItemC* item, void* context);

#ifdef __cplusplus
#  define HALVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#  define HALVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
HALVO_STATIC_ASSERT(sizeof(QuarantineResultC) == 3362, "QuarantineResultC size");
HALVO_STATIC_ASSERT(offsetof(QuarantineResultC, id) == 1, "id");
HALVO_STATIC_ASSERT(offsetof(QuarantineResultC, threatName) == 33, "threatName");
HALVO_STATIC_ASSERT(offsetof(QuarantineResultC, error) == 289, "error");
HALVO_STATIC_ASSERT(offsetof(QuarantineResultC, path) == 1314, "path");
HALVO_STATIC_ASSERT(offsetof(QuarantineItemC, size) == 8, "size");
HALVO_STATIC_ASSERT(offsetof(QuarantineItemC, mode) == 16, "mode");
HALVO_STATIC_ASSERT(offsetof(QuarantineItemC, attributes) == 20, "attributes");
HALVO_STATIC_ASSERT(offsetof(QuarantineItemC, id) == 24, "item id");
HALVO_STATIC_ASSERT(offsetof(QuarantineItemC, sha256) == 24 + 4 * sizeof(void*), "sha256");
#undef HALVO_STATIC_ASSERT

/* Moves the file `path` into the quarantine when a threat is detected in it
 * (the content is checked as it is read for the move), or in any case with
 * HALVO_QUARANTINE_FORCE in `flags`. The original is removed only once its
 * enciphered copy and record are on disk and checked; on any failure it stays
 * where it is. Links, folders and special files are refused, and so is a file
 * that would take the quarantine above its configured size. Fills `result`
 * (a null result returns at once): the new item's id, the threat and the
 * path, or the reason for the failure. */
HALVO_API void HalvoEngine_QuarantineFile(const halvo_char16_t* path, uint32_t flags,
                                          QuarantineResultC* result);

/* Calls `onItem` (when not null) on the caller's thread once for each item,
 * oldest first, with `context` passed through, and returns the number of
 * items; -1 when the engine is not running. */
HALVO_API int32_t HalvoEngine_ListQuarantine(QuarantineItemCallback onItem, void* context);

/* Writes item `id` back: to `destination` when it is not null or empty (a
 * folder receives the file under its original name), else to where it was.
 * An existing file is replaced only with HALVO_RESTORE_OVERWRITE in `flags`.
 * The bytes are checked against the recorded SHA-256 and the mode is set
 * before the file takes its name; the item is removed once the file is on
 * disk. Fills `result` (a null result returns at once). */
HALVO_API void HalvoEngine_RestoreQuarantined(const char* id, const halvo_char16_t* destination,
                                              uint32_t flags, QuarantineResultC* result);

/* Deletes item `id` for good. Fills `result` (a null result returns at once). */
HALVO_API void HalvoEngine_DeleteQuarantined(const char* id, QuarantineResultC* result);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif  /* HALVO_ENGINE_H_ */
