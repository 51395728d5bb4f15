// The engine's result of one file or folder scan.
#ifndef HALVO_DETECTION_SCAN_RESULT_H_
#define HALVO_DETECTION_SCAN_RESULT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "detection/path_glob.h"

namespace Halvo::Detection {

// One infected file found by a scan.
struct ThreatEntry {
    std::u16string filePath;
    std::string virusName;
    std::int32_t severity = 0;
    // Where inside the file, when it is a container: the members' names
    // joined by '!' ("inv.zip!evil.exe"); empty for the file's own bytes.
    std::string member;
};

// How a folder scan runs.
struct ScanOptions {
    // Threads that read and match the files of a folder scan: 1 checks them
    // on the calling thread. Whatever the number, the result (the counts, the
    // threats, the errors and their order) is that of 1, and progress is
    // reported on the calling thread only.
    unsigned jobs = 1;
    // Every regular file of a folder is checked, whatever its extension
    // (the system-attribute rule still applies).
    bool allFiles = false;
    // At most this many bytes of a file are examined: 0, or more than the
    // scanner's own limit, is that limit.
    std::uint64_t maxReadBytes = 0;
    // Which files below the scanned folder are taken (folder scans only);
    // with include patterns, those they take are checked whatever their
    // extension.
    PathFilter filter;
    // Databases to scan with instead of the machine's (engine paths; see
    // detection/given_databases.h); empty: the machine's.
    std::vector<std::u16string> databases;
    // What the scanned path names, when the caller has looked already
    // (Engine::ScanPath only): the path is then taken as that, not looked at
    // again; the open still finds what is there by then.
    enum class Target { kUnknown, kFile, kFolder };
    Target target = Target::kUnknown;
};

// A file that was examined only in part: longer than the bytes examined
// (`reason` empty), or a container of which a member could not be opened or
// decoded whole (`reason` says why: "encrypted", "cut short", ...).
struct PartialEntry {
    std::u16string filePath;
    std::uint64_t size = 0;      // the file's length (0 for a member)
    std::uint64_t examined = 0;  // the bytes read and matched (0 for a member)
    std::string member;          // as ThreatEntry::member; empty: the file itself
    std::string reason;
};

// A path that a scan could not check: a file that cannot be read, a folder
// that cannot be listed, an entry whose type cannot be told.
struct ScanError {
    std::u16string path;  // empty when the error concerns no one path
    std::string reason;
};

struct ScanResult {
    bool success = false;
    bool infected = false;
    std::string virusName;        // file scans only
    std::string member;           // file scans only: where inside the file (ThreatEntry::member)
    std::u16string filePath;      // file scans only, once the file exists
    std::int32_t severity = 0;    // 1..4, 0 when clean
    std::size_t filesScanned = 0;
    std::size_t threatsFound = 0;
    // Folder scans: files the extension rule passed over (neither read nor
    // counted in filesScanned); ScanOptions::allFiles takes them in.
    std::size_t passedOverByType = 0;
    std::int64_t duration = 0;    // milliseconds
    std::vector<std::string> detectionMethods;
    std::vector<ThreatEntry> threats;  // folder scans: each infected file
    std::vector<PartialEntry> partial;  // each file examined only in part, in scan order
    std::vector<ScanError> errors;     // each path that went unchecked, and why
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_SCAN_RESULT_H_
