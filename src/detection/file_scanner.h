// Checks files and folders against the virus database.
#ifndef HALVO_DETECTION_FILE_SCANNER_H_
#define HALVO_DETECTION_FILE_SCANNER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/content/content_scanner.h"
#include "detection/scan_result.h"
#include "detection/virus_database.h"

namespace Halvo::Detection {

// Scans single files (ScanFile) and folders (ScanDirectory). Detection is by
// signature only; the scanner writes no log lines.
//
// ScanFile, ScanDirectory, ShouldScanFile and ScanContent may run on any
// number of threads at once: they share only the database (which guards
// itself), `stopRequested_` (atomic) and the progress callback (replaced and
// copied under `callbackMutex_`, never called while it is held).
class FileScanner {
public:
    // At most this many bytes of a file are examined.
    static constexpr std::uint64_t kMaxReadBytes = 104857600;

    // `inside` bounds what the content layer opens of each file (archives,
    // compressed files, documents, mail): their members are decoded and
    // matched too.
    explicit FileScanner(std::shared_ptr<VirusDatabase> database, Content::Limits inside = {});
    // Asks running folder scans to stop and waits until every scan has
    // returned.
    ~FileScanner();
    FileScanner(const FileScanner&) = delete;
    FileScanner& operator=(const FileScanner&) = delete;

    // Scans one file, whatever its name or attributes. A missing file gives
    // success false with filesScanned 1 and nothing else set; an existing one
    // that cannot be read (a folder, access denied, empty, short read) gives
    // success false with filePath and duration set. Throws
    // std::filesystem::filesystem_error ("exists") when the path's status
    // cannot be read for another reason than its absence. Clears a stop
    // request.
    // `options` may lower the bytes examined; a file longer than those is
    // listed in `partial`.
    ScanResult ScanFile(std::u16string_view path, const ScanOptions& options = {});
    // The same for a path the caller has looked at and found a file, named
    // `native` on this system: opened without a look first (what the open
    // finds is reported as ScanFile reports it).
    ScanResult ScanFile(std::u16string_view path, const std::filesystem::path& native,
                        const ScanOptions& options = {});

    // Matches a content held in memory (its first ReadLimit(options) bytes)
    // as the file `name`: success false only when it is empty; a content
    // longer than the limit is listed in `partial`. Clears no stop request.
    ScanResult ScanBytes(std::string_view content, std::u16string_view name,
                         const ScanOptions& options = {}) const;

    // The bytes of a file examined under `options`: their maxReadBytes, at
    // most kMaxReadBytes (which 0 means).
    static std::uint64_t ReadLimit(const ScanOptions& options);

    // Scans the regular files of a folder (and its subfolders when
    // `recursive`) that pass ShouldScanFile (with options.allFiles whatever
    // their extension), reporting progress after each. Only the files that
    // pass options.filter are listed: excluded folders are not listed,
    // excluded files not opened. Files the extension rule leaves out are
    // counted in passedOverByType.
    // success is false only after a stop request or an exception; a missing
    // folder scans nothing. `threats` lists each infected file, in the order
    // of the walk.
    ScanResult ScanDirectory(std::u16string_view path, bool recursive,
                             const ScanOptions& options = {});
    // The same for the folder `path`, named `native` on this system, that
    // the caller has found there: one that is gone or is no folder by the
    // time it is opened is an error, not an empty scan.
    ScanResult ScanDirectory(std::u16string_view path, const std::filesystem::path& native, bool recursive,
                             const ScanOptions& options = {});

    // Replaces the progress callback (may be empty). Any thread.
    void SetProgressCallback(std::function<void(int)> callback);
    // Makes running folder scans end before their next file, with success
    // false. The next scan started clears it.
    void RequestStop() { stopRequested_ = true; }

    // Whether a folder scan checks the file: not when its system attribute
    // is set (unreadable attributes do not exclude), yes when it has no
    // extension, else when its lower-cased extension is one of the scanned
    // ones. Windows rules: a stream suffix after ':' is ignored, a leading dot
    // starts no extension, a trailing dot is the extension ".".
    bool ShouldScanFile(const std::filesystem::path& native) const;
    // The same for an engine path ("C:\\..." or native).
    bool ShouldScanPath(std::u16string_view path) const;

    // The per-file check: reads the file (at most kMaxReadBytes) and matches
    // it and, when it is a container, its members (`member` tells where a
    // threat lies, `partial` lists the members examined in part with empty
    // paths). False, with `result` unchanged, when the file cannot be read, is
    // empty, is read short, or anything fails; otherwise sets infected,
    // virusName, severity and detectionMethods and returns true. `why`, when
    // given, receives the reason of a failure that left the file unchecked
    // (empty for an empty file, or one that vanished or stopped being a
    // regular file, which hold nothing to check).
    bool ScanContent(const std::filesystem::path& native, ScanResult& result,
                     std::string* why = nullptr) const;

    // The file's first kMaxReadBytes bytes; empty when it cannot be opened or
    // read whole (short read), is empty, or is not a regular file.
    static std::string ReadFileContent(const std::filesystem::path& native,
                                       std::uint64_t cap = kMaxReadBytes);

    // Severity 1..4 from the threat name (ASCII case ignored): ransomware or
    // cryptolocker 4; trojan, backdoor, worm or virus 3; adware or spyware 2;
    // pup or potentially 1; anything else 2. The first listed word found wins.
    static std::int32_t ClassifyThreat(std::string_view name);

    // The regular files (links to files included, links to folders not
    // entered) of `folder`, depth first in listing order. A folder that cannot
    // be listed is skipped and the walk goes on; a missing root gives none
    // (with `rootFound`, a root found there before that is gone or is no
    // folder any more is an error). `errors`, when given, receives each
    // folder that could not be listed and each entry whose type could not be
    // told, with native paths. With `options`, only the files that pass their
    // filter; excluded folders are not listed.
    struct WalkError {
        std::filesystem::path path;
        std::string reason;
    };
    static std::vector<std::filesystem::path> CollectFiles(const std::filesystem::path& folder,
                                                           bool recursive,
                                                           std::vector<WalkError>* errors = nullptr,
                                                           const ScanOptions* options = nullptr,
                                                           bool rootFound = false);

    // What the content layer may open.
    const Content::Limits& InsideLimits() const { return inside_; }
    // Whether the content layer opens a content that starts with `head`.
    bool LooksInside(std::string_view head) const { return Content::ContentScanner::IsContainer(inside_, head); }
    // Decodes `content` and matches its members with `scan`'s signatures (the
    // raw bytes are the caller's to match): the threat and where it lies, and
    // the members examined only in part. `name` is the content's own file
    // name (UTF-8), which names the stream of a compressed file.
    Content::Outcome LookInside(std::string_view content, const VirusDatabase::Scan& scan,
                                std::string_view name = {}) const;

    // The 21 extensions, lower case with their dot.
    static const std::vector<std::string_view>& ScannedExtensions();
    // The extensions of the containers the content layer opens that the 21
    // do not name (.gz .tgz .tar .cab .eml .msi ...): while it is on
    // (scanArchives), the extension rule takes them too, since a threat
    // inside one is found.
    static const std::vector<std::string_view>& ContainerExtensions();

private:
    // ScanDirectory below `nativeRoot`; `rootFound` as for CollectFiles.
    ScanResult ScanFolder(std::u16string_view path, const std::filesystem::path& nativeRoot, bool recursive,
                          const ScanOptions& options, bool rootFound);
    // Files are read and matched in pieces of this size.
    static constexpr std::size_t kReadChunkBytes = 256 * 1024;

    // A page-aligned buffer reused across the files of one scan: reads into
    // page-aligned memory cost far less than reads into an arbitrary block.
    class ReadBuffer {
    public:
        // At least `size` bytes, valid until the next call.
        char* Get(std::size_t size);

    private:
        struct Free {
            void operator()(char* p) const;
        };
        std::unique_ptr<char[], Free> data_;
        std::size_t size_ = 0;
    };
    // Counts a scan in `activeScans_` for its lifetime.
    class ActiveScan {
    public:
        explicit ActiveScan(FileScanner& scanner);
        ~ActiveScan();
        ActiveScan(const ActiveScan&) = delete;
        ActiveScan& operator=(const ActiveScan&) = delete;

    private:
        FileScanner& scanner_;
    };

    // What became of one file of a folder scan.
    struct FileOutcome {
        // PassedOver: by the extension rule; Excluded: by its system attribute.
        enum class Kind : unsigned char { PassedOver, Excluded, Unread, Checked };
        Kind kind = Kind::Unread;
        bool infected = false;
        std::int32_t severity = 0;
        std::string virusName;
        std::uint64_t size = 0;  // the file's length, once known
        std::string why;         // Unread: why, when the file held something unchecked
        std::string member;      // where the threat lies inside the file
        std::vector<PartialEntry> inside;  // members examined only in part (no path yet)
    };
    // Checks the files of one folder scan on a number of threads.
    class ParallelChecks;

    // Reads and matches one file as ScanContent does; with `excludeSystem`,
    // a file whose system attribute is set is left unread (Excluded).
    FileOutcome::Kind ScanContent(const std::filesystem::path& native, ScanResult& result,
                                  ReadBuffer& buffer, bool excludeSystem, std::uint64_t cap,
                                  std::uint64_t& size, std::string* why) const;
    // The whole check of one file of a folder scan: its name (unless
    // `allFiles`), its attributes and its first `cap` bytes.
    FileOutcome CheckFile(const std::filesystem::path& native, ReadBuffer& buffer,
                          std::uint64_t cap, bool allFiles) const;
    void ReportProgress(int percent);

    std::shared_ptr<VirusDatabase> database_;
    const Content::Limits inside_;
    std::function<void(int)> progressCallback_;
    std::atomic<bool> stopRequested_{false};
    std::mutex callbackMutex_;

    // Scans running now, so that destruction can wait for them.
    std::mutex activeMutex_;
    std::condition_variable idle_;
    int activeScans_ = 0;
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_FILE_SCANNER_H_
