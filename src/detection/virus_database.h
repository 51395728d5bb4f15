// The loaded signature database.
#ifndef HALVO_DETECTION_VIRUS_DATABASE_H_
#define HALVO_DETECTION_VIRUS_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/signature_file.h"
#include "detection/any_matcher.h"
#include "platform/rw_lock.h"

namespace Halvo::Detection {

// Holds the signatures of one virus.db and answers which one a content
// matches: the first record, in file order, whose non-empty pattern occurs
// anywhere in it.
//
// The records, version text and matcher form one immutable snapshot. `lock_`
// guards only the pointer to it: a load builds a complete new snapshot first
// and then swaps it in under the exclusive lock, and every lookup takes the
// current snapshot under the shared lock. A scan therefore sees the old
// signatures or the new ones, never a mix, and a load that fails leaves the
// signatures in use untouched. All methods may be called from any thread.
class VirusDatabase {
    struct Snapshot;

public:
    // Empty: no records, version "0.0.0".
    VirusDatabase();
    // Waits for a matcher compile still running in the background.
    ~VirusDatabase();
    VirusDatabase(const VirusDatabase&) = delete;
    VirusDatabase& operator=(const VirusDatabase&) = delete;

    // Replaces the contents with those of the file at `path` (engine path).
    // False when the file cannot be opened or read, is empty, cannot be
    // deciphered, is shorter than the header, its record list ends before
    // the count in its header, or anything fails on the way (memory
    // exhausted); also when signatures are loaded and the file holds none
    // (loaded signatures are never replaced by none). `reason`, when given,
    // then names the file and the cause, and the previous contents stay.
    //
    // The load never waits for a compile: without a usable matcher cache
    // (MatcherCachePath) it serves at once from the portable matcher, built
    // in milliseconds, while a background thread compiles the Hyperscan
    // matcher (in builds that have it), times both on the same contents,
    // swaps the faster in as a new snapshot (same records, same answers) and
    // writes the choice into the cache, so that the next load of an
    // unchanged database takes it from there. The destructor and the next
    // load wait for that thread.
    bool Load(std::u16string_view path, std::string* reason = nullptr);
    // As Load, from a parsed file, without a cache (for tools and benchmarks).
    void Replace(Common::SignatureFile file);
    // Waits until the background choice of a matcher (see Load) has ended.
    // True when the matcher in use is final and, for a Load, the cache file
    // holds it (or this build keeps no cache); false when the cache could
    // not be written.
    bool WaitForMatcher();
    // True while the Hyperscan matcher serves (false: the portable one).
    bool CompiledMatcherServes() const;

    std::string GetVersion() const;
    std::size_t RecordCount() const;
    // Records that can match anything (those with a non-empty pattern).
    std::size_t SignatureCount() const;
    // Non-empty patterns searched without the compiled matcher (0 normally).
    std::size_t LinearPatternCount() const;

    // True and `name` set to the first matching record's name; false and
    // `name` untouched when none matches.
    bool FindPattern(std::string_view content, std::string& name) const;

    // One content fed in pieces, with the same answer as FindPattern over
    // their concatenation. Keeps the snapshot it started with alive.
    class Scan {
    public:
        // Throws MatcherFailure when the compiled matcher fails; the caller
        // then takes the whole content to FinishFallback.
        void Feed(std::string_view piece) { scan_.Feed(piece); }
        // True when no further input can change the answer.
        bool Decided() const { return scan_.Decided(); }
        // Ends the scan; as FindPattern. May throw MatcherFailure.
        bool Finish(std::string& name);
        // The answer over the same snapshot without the failed matcher (the
        // portable matcher where Hyperscan failed, else the linear walk), for
        // a scan whose matcher failed.
        bool FinishFallback(std::string_view content, std::string& name) const;
        // A new scan over the same snapshot (for the members of a container,
        // matched against the signatures the container was).
        Scan Again() const { return Scan(snapshot_); }

    private:
        friend class VirusDatabase;
        explicit Scan(std::shared_ptr<const Snapshot> snapshot);
        std::shared_ptr<const Snapshot> snapshot_;
        AnyMatcher::Scan scan_;
    };
    Scan BeginScan() const;

private:
    std::shared_ptr<const Snapshot> Current() const;
    void Install(Common::SignatureFile file, std::optional<std::filesystem::path> cachePath);
    void Swap(std::shared_ptr<const Snapshot> next);
    void JoinCompile();

    std::shared_ptr<const Snapshot> snapshot_;
    mutable Platform::RwLock lock_;
    std::mutex compileMutex_;  // guards compile_
    std::thread compile_;      // the background choice of a matcher, while it runs
    bool cacheWritten_ = true; // what the last choice did with the cache (under compileMutex_)
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_VIRUS_DATABASE_H_
