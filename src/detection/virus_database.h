// The loaded signature database.
#ifndef HALVO_DETECTION_VIRUS_DATABASE_H_
#define HALVO_DETECTION_VIRUS_DATABASE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/signature_file.h"
#include "detection/any_matcher.h"
#include "detection/signature_set.h"
#include "platform/crypto.h"
#include "platform/rw_lock.h"

namespace Halvo::Platform {
class ChildProcess;
}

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
//
// Beside virus.db it may hold the signatures of signature packs (a
// SignatureSet, "extras"): a hash hit among them comes before everything,
// then virus.db's records, then the packs' body signatures. The extras are
// part of the snapshot, so a scan sees all old or all new signatures, and
// the anchors of their body signatures are searched by the snapshot's
// matcher, after the records' patterns, in the same single pass: only the
// body signatures whose anchor occurs are verified.
class VirusDatabase {
    struct Snapshot;

public:
    // The records as a loaded database keeps them (internal).
    class RecordTable;

    // Where a Scan gets the whole content when it needs it at its end (a
    // pack's hash or anchor says so): fills `storage` and returns a view of
    // it, or returns a view of memory of its own; empty when it cannot.
    using ContentSource = std::function<std::string_view(std::string& storage)>;

    // Empty: no records, version "0.0.0".
    VirusDatabase();
    // Ends a matcher compile still running in the background (its process
    // is killed: it writes nothing, so nothing is left half done).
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
    // in milliseconds, while a background thread has a child process
    // compile the Hyperscan matcher (in builds that have it) and time both
    // on the same contents. The child hands back the faster as the cache
    // file's bytes, checked as a cache file is; this process writes them
    // into the cache, so that the next load of an unchanged database takes
    // it from there, and swaps a faster compiled matcher in as a new
    // snapshot (same records, same answers). The compile's memory (several
    // times the compiled size) is never this process's. The next load ends
    // a compile still running, as the destructor does; WaitForMatcher waits
    // for it.
    //
    // A record list that ends before the count its header announces (a file
    // damaged, or read while it is rewritten) is refused, unless `cut` is
    // given: then its complete records are taken, with the version of its
    // header, and `*cut` says how many were read of how many announced (it
    // is left empty for a whole list).
    bool Load(std::u16string_view path, std::string* reason = nullptr, std::string* cut = nullptr);
    // As Load, and on success installs `extras` (null: none) with the new
    // records in one swap.
    bool Load(std::u16string_view path, std::string* reason, std::shared_ptr<const SignatureSet> extras,
              std::string* cut = nullptr);
    // Replaces the extras alone (virus.db's records stay; the matcher is
    // built anew, as by a load).
    void SetExtras(std::shared_ptr<const SignatureSet> extras);
    // The packs' signatures (hashes and bodies) in use.
    std::size_t ExtraSignatureCount() const;
    // As Load, from a parsed file, without a cache (for tools and benchmarks);
    // the second form installs `extras` (null: none) with it.
    void Replace(Common::SignatureFile file);
    void Replace(Common::SignatureFile file, std::shared_ptr<const SignatureSet> extras);
    // Waits until the background choice of a matcher (see Load) has ended.
    // True when the matcher in use is final and, for a Load, the cache file
    // holds it (or this build keeps no cache); false when the cache could
    // not be written.
    bool WaitForMatcher();
    // Who hears, as a line for the log, that the background compile failed
    // (its process crashed, was killed by another, or could not start): the
    // portable matcher then goes on serving. Called on the compile's thread.
    void SetWarningHandler(std::function<void(const std::string&)> warn);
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
        void Feed(std::string_view piece);
        // True when no further input can change the answer.
        bool Decided() const { return scan_.Decided() && extras_ == nullptr; }
        // Says that the file goes on beyond what was fed (no hash, and no
        // end-relative offset, can then match).
        void ContentIsCut() { cut_ = true; }
        // Says, before the first Feed, how many bytes will be fed: the
        // digests hash signatures of that size ask for are then computed
        // as the pieces go by, and the content is not needed again for
        // them.
        void ExpectSize(std::uint64_t size);
        // Ends the scan; as FindPattern. May throw MatcherFailure, and where
        // the extras need the whole content, ContentUnavailable or
        // Common::BodyMatchLimit.
        bool Finish(std::string& name);
        // The answer over the same snapshot without the failed matcher (the
        // portable matcher where Hyperscan failed, else the linear walk), for
        // a scan whose matcher failed.
        bool FinishFallback(std::string_view content, std::string& name) const;
        // A new scan over the same snapshot (for the members of a container,
        // matched against the signatures the container was), with `source`
        // giving its content again.
        Scan Again(ContentSource source) const { return Scan(snapshot_, std::move(source)); }

    private:
        friend class VirusDatabase;
        // What the extras need the whole content for.
        struct Needs {
            bool hashes = false;  // some hash entry has the content's size (or any size)
            bool bodies = false;  // some body signature may match
            // The anchors found (ascending), or null: look for all of them.
            const std::vector<std::uint32_t>* anchorsFound = nullptr;
        };
        Scan(std::shared_ptr<const Snapshot> snapshot, ContentSource source);
        // The extras' answer, given the literal one (`index`).
        bool Decide(std::optional<std::uint32_t> index, std::string_view content, Needs needs,
                    std::string& name) const;
        std::shared_ptr<const Snapshot> snapshot_;
        AnyMatcher::Scan scan_;
        const SignatureSet* extras_;  // the snapshot's
        ContentSource source_;
        std::string kept_;  // the content, when extras exist and no source was given
        std::uint64_t fed_ = 0;
        bool cut_ = false;
        // Digests computed while the content is fed (see ExpectSize).
        std::vector<Platform::Digest> digests_;
        std::uint64_t expected_ = 0;
        bool digesting_ = false;  // digests_ are to be used (none failed)
    };
    // `source` (optional) gives the whole content again should the extras
    // need it; without one, a scan keeps the content while extras exist.
    Scan BeginScan(ContentSource source = {}) const;

private:
    bool LoadWith(std::u16string_view path, std::string* reason,
                  std::optional<std::shared_ptr<const SignatureSet>> extras, std::string* cut);
    std::shared_ptr<const Snapshot> Current() const;
    // Under installMutex_.
    void Install(std::shared_ptr<const RecordTable> records, std::string version,
                 std::optional<std::filesystem::path> cachePath, std::shared_ptr<const SignatureSet> extras);
    void Swap(std::shared_ptr<const Snapshot> next);
    // Waits for the background choice; `abandon` ends its compile first.
    void JoinCompile(bool abandon);
    void ChooseMatcher(std::shared_ptr<const Snapshot> next,
                       const std::optional<std::filesystem::path>& cachePath, const std::string& key);

    std::shared_ptr<const Snapshot> snapshot_;
    mutable Platform::RwLock lock_;
    std::mutex installMutex_;  // one install at a time
    std::optional<std::filesystem::path> cachePath_;  // of the last load (under installMutex_)
    std::mutex compileMutex_;  // guards compile_
    std::thread compile_;      // the background choice of a matcher, while it runs
    // Under compileMutex_: its compile's process while it runs, whether it
    // is being ended on purpose, what it did with the cache, who hears of
    // a compile that failed.
    Platform::ChildProcess* child_ = nullptr;
    bool abandoned_ = false;
    bool cacheWritten_ = true;
    std::function<void(const std::string&)> warn_;
};

// A scan needed the whole content again and could not have it.
struct ContentUnavailable : std::runtime_error {
    ContentUnavailable() : std::runtime_error("cannot be read a second time for the signature search") {}
};

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_VIRUS_DATABASE_H_
