#include "detection/virus_database.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>

#include "detection/matcher_cache.h"
#include "detection/matcher_choice.h"
#include "platform/child_process.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Detection {

using Common::ReadDatabaseFile;
using Common::SignatureFile;
using Common::SignatureRecord;
using Common::VersionText;

// The records of a loaded database, names and patterns back to back in one
// block: a third of the memory of records with strings of their own (some
// 5 MiB instead of 15 for 100,000 signatures).
class VirusDatabase::RecordTable {
public:
    RecordTable() : starts_{0} {}
    // Empties `records` as it goes.
    explicit RecordTable(std::vector<SignatureRecord>&& records) {
        std::size_t total = 0;
        for (const SignatureRecord& r : records) total += r.name.size() + r.pattern.size();
        bytes_.reserve(total);
        starts_.reserve(2 * records.size() + 1);
        for (SignatureRecord& r : records) {
            starts_.push_back(bytes_.size());
            bytes_ += r.name;
            starts_.push_back(bytes_.size());
            bytes_ += r.pattern;
            std::string().swap(r.name);
            std::string().swap(r.pattern);
        }
        starts_.push_back(bytes_.size());
        std::vector<SignatureRecord>().swap(records);
    }
    std::size_t size() const { return starts_.size() / 2; }
    std::string_view Name(std::size_t i) const { return Piece(2 * i); }
    std::string_view Pattern(std::size_t i) const { return Piece(2 * i + 1); }

private:
    std::string_view Piece(std::size_t k) const {
        return std::string_view(bytes_).substr(starts_[k], starts_[k + 1] - starts_[k]);
    }
    std::string bytes_;
    std::vector<std::size_t> starts_;  // offsets of name 0, pattern 0, name 1, ..., and the end
};

namespace {

// A compile's process that runs this long is ended (a list compiles in
// seconds; one that does not is stuck).
constexpr std::chrono::seconds kCompileLimit{600};

std::vector<std::string_view> PatternsOf(const VirusDatabase::RecordTable& records) {
    std::vector<std::string_view> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) out.push_back(records.Pattern(i));
    return out;
}

}  // namespace

struct VirusDatabase::Snapshot {
    using Records = std::shared_ptr<const RecordTable>;
    using Extras = std::shared_ptr<const SignatureSet>;

    Snapshot(Records r, std::string v, Extras e, std::unique_ptr<const AnyMatcher> m)
        : records(std::move(r)),
          version(std::move(v)),
          extras(std::move(e)),
          matcher(std::move(m)),
          signatures(static_cast<std::size_t>(
              std::ranges::count_if(PatternsOf(*records), [](std::string_view p) { return !p.empty(); }))) {}

    // What the matcher searches: the records' patterns, then the extras'
    // anchors (watched, from WatchFrom() on).
    static std::vector<std::string_view> PatternsFor(const RecordTable& records,
                                                     const Extras& extras) {
        std::vector<std::string_view> out = PatternsOf(records);
        if (extras) out.insert(out.end(), extras->Anchors().begin(), extras->Anchors().end());
        return out;
    }
    std::vector<std::string_view> Patterns() const { return PatternsFor(*records, extras); }
    std::uint32_t WatchFrom() const {
        return extras && !extras->Anchors().empty() ? static_cast<std::uint32_t>(records->size())
                                                    : WatchedHits::kNothing;
    }

    // The answer when `matcher` has failed on `content`: the portable
    // matcher's (built on first need) where Hyperscan failed, else the
    // linear walk's.
    std::optional<std::uint32_t> FindFallback(std::string_view content) const {
#if HALVO_HAVE_HYPERSCAN
        if (matcher->Compiled()) {
            const PortableMatcher* portable = nullptr;
            try {
                std::call_once(fallbackOnce, [this] {
                    fallback = std::make_unique<const PortableMatcher>(PatternsOf(*records));
                });
                portable = fallback.get();
            } catch (const std::exception&) {
                // No memory for it: the linear walk needs none.
            }
            if (portable != nullptr) {
                try {
                    return portable->FindFirst(content);
                } catch (const MatcherFailure&) {
                }
            }
        }
#endif
        return FindFirstLinear(PatternsOf(*records), content);
    }

    const Records records;  // shared with the snapshot that replaces the matcher
    const std::string version;
    const Extras extras;  // the signature packs' signatures; null: none
    const std::unique_ptr<const AnyMatcher> matcher;
    // Records that can match: those with a non-empty pattern.
    const std::size_t signatures;
#if HALVO_HAVE_HYPERSCAN
    mutable std::once_flag fallbackOnce;
    mutable std::unique_ptr<const PortableMatcher> fallback;
#endif
};

VirusDatabase::VirusDatabase()
    : snapshot_(std::make_shared<const Snapshot>(
          std::make_shared<const RecordTable>(), VersionText(0), nullptr,
          std::make_unique<const AnyMatcher>(
              std::make_unique<const PortableMatcher>(std::vector<std::string_view>{})))) {}

VirusDatabase::~VirusDatabase() { JoinCompile(true); }

void VirusDatabase::JoinCompile(bool abandon) {
    std::thread compile;
    {
        std::lock_guard<std::mutex> guard(compileMutex_);
        compile = std::move(compile_);
        if (abandon && compile.joinable()) {
            abandoned_ = true;
            if (child_ != nullptr) child_->Kill();
        }
    }
    if (compile.joinable()) compile.join();
}

bool VirusDatabase::Load(std::u16string_view path, std::string* reason, std::string* cut) {
    return LoadWith(path, reason, std::nullopt, cut);
}

bool VirusDatabase::Load(std::u16string_view path, std::string* reason, std::shared_ptr<const SignatureSet> extras,
                         std::string* cut) {
    return LoadWith(path, reason, std::optional(std::move(extras)), cut);
}

void VirusDatabase::SetExtras(std::shared_ptr<const SignatureSet> extras) {
    std::lock_guard<std::mutex> serial(installMutex_);
    const auto current = Current();
    // The anchors share the records' matcher, which is built anew.
    Install(current->records, current->version, cachePath_, std::move(extras));
}

std::size_t VirusDatabase::ExtraSignatureCount() const {
    const auto current = Current();
    return current->extras ? current->extras->Count() : 0;
}

bool VirusDatabase::LoadWith(std::u16string_view path, std::string* reason,
                             std::optional<std::shared_ptr<const SignatureSet>> extras, std::string* cut) {
    std::string error;
    if (cut != nullptr) cut->clear();
    try {
        SignatureFile file;
        if (ReadDatabaseFile(path, file, error)) {
            const std::size_t usable = static_cast<std::size_t>(
                std::count_if(file.records.begin(), file.records.end(),
                              [](const SignatureRecord& r) { return !r.pattern.empty(); }));
            // A file read while an updater rewrites it in place can end at a
            // block boundary that deciphers with valid padding, and a damaged
            // file can lose its tail the same way: such a list is taken only
            // where the caller keeps what is whole of it.
            const std::string cutText =
                file.recordsRead < file.announcedCount
                    ? Platform::Utf16UnitsToUtf8(path) + ": the record list ends after " +
                          std::to_string(file.recordsRead) + " of " + std::to_string(file.announcedCount) +
                          " records (damaged, or read while being written)"
                    : std::string();
            if (!cutText.empty() && cut == nullptr) {
                error = cutText;
            } else if (usable == 0 && SignatureCount() != 0) {
                // Loaded signatures are never replaced by none.
                error = Platform::Utf16UnitsToUtf8(path) +
                        ": the file holds no signatures; the " + std::to_string(SignatureCount()) +
                        " loaded before stay in use";
            } else {
                const auto native = Platform::ToNative(path);
                std::lock_guard<std::mutex> serial(installMutex_);
                cachePath_ = native ? std::optional(MatcherCachePath(*native)) : std::nullopt;
                Install(std::make_shared<const RecordTable>(std::move(file.records)),
                        VersionText(file.versionNumber), cachePath_,
                        extras ? std::move(*extras) : Current()->extras);
                if (cut != nullptr) *cut = cutText;
                return true;
            }
        }
    } catch (const std::exception& e) {
        error = std::string("cannot load the signature database: ") + e.what();
    } catch (...) {
        error = "cannot load the signature database";
    }
    if (reason != nullptr) *reason = std::move(error);
    return false;
}

void VirusDatabase::Replace(SignatureFile file) {
    std::lock_guard<std::mutex> serial(installMutex_);
    cachePath_.reset();
    Install(std::make_shared<const RecordTable>(std::move(file.records)),
            VersionText(file.versionNumber), std::nullopt, Current()->extras);
}

void VirusDatabase::Replace(SignatureFile file, std::shared_ptr<const SignatureSet> extras) {
    std::lock_guard<std::mutex> serial(installMutex_);
    cachePath_.reset();
    Install(std::make_shared<const RecordTable>(std::move(file.records)),
            VersionText(file.versionNumber), std::nullopt, std::move(extras));
}

void VirusDatabase::Install(Snapshot::Records records, std::string version,
                            std::optional<std::filesystem::path> cachePath, std::shared_ptr<const SignatureSet> extras) {
    // One background choice at a time; a newer load ends the one before.
    JoinCompile(true);
    const std::vector<std::string_view> patterns = Snapshot::PatternsFor(*records, extras);
    std::string key;
    std::unique_ptr<const AnyMatcher> matcher;
    if (cachePath && MatcherCacheSupported()) {
        key = MatcherCacheKey(patterns);
        matcher = ReadMatcherCache(*cachePath, patterns, key);
    }
    const bool cached = matcher != nullptr;
    if (!cached) matcher = std::make_unique<const AnyMatcher>(std::make_unique<const PortableMatcher>(patterns));
    auto next = std::make_shared<const Snapshot>(records, std::move(version), std::move(extras), std::move(matcher));
    Swap(next);
    if (cached || !MatcherCacheSupported()) return;

    // Served by the portable matcher from here on. Whether the compiled one
    // scans this list faster on this machine is found out in the
    // background, in a child process: the compile takes from a tenth of a
    // second (10,000 signatures) to several seconds (100,000), and some six
    // times the compiled size in memory, which stays the child's.
    std::unique_lock<std::mutex> guard(compileMutex_);
    // Another load may have started a choice since the wait above.
    while (compile_.joinable()) {
        std::thread other = std::move(compile_);
        if (child_ != nullptr) child_->Kill();
        abandoned_ = true;
        guard.unlock();
        other.join();
        guard.lock();
    }
    abandoned_ = false;
    cacheWritten_ = !cachePath;
    try {
        compile_ = std::thread([this, next, cachePath = std::move(cachePath), key = std::move(key)]() mutable {
            ChooseMatcher(std::move(next), cachePath, key);
        });
    } catch (const std::system_error&) {
        // No thread: the portable matcher serves, and no cache is written.
        cacheWritten_ = false;
    }
}

void VirusDatabase::ChooseMatcher(std::shared_ptr<const Snapshot> next,
                                  const std::optional<std::filesystem::path>& cachePath, const std::string& key) {
    bool written = !cachePath;
    std::string problem;
#if HALVO_HAVE_HYPERSCAN
    try {
        // The child's results: the cache file's bytes, and where the
        // compiled matcher won, its image to scan with in place.
        std::error_code ec;
        std::optional<Platform::MemoryFile> cacheOut = Platform::MemoryFile::Create(ec);
        std::optional<Platform::MemoryFile> imageOut;
        if (cacheOut) imageOut = Platform::MemoryFile::Create(ec);
        std::unique_ptr<Platform::ChildProcess> child;
        std::optional<Platform::ChildProcess::End> end;
        if (!imageOut) {
            problem = "no memory file for the compile's result: " + ec.message();
        } else {
            const AnyMatcher& portable = *next->matcher;
            const std::vector<std::string_view> patterns = next->Patterns();
            const auto work = [&]() -> int {
                auto compiled = CompiledIfFaster(patterns, portable);
                const std::string bytes = MatcherCacheBytes(compiled ? *compiled : portable, key);
                if (bytes.empty()) return 2;
                if (cacheOut->Append(bytes)) return 3;
                if (!compiled) return 0;
                const std::string image = compiled->CompiledMatcher()->Image();
                if (image.empty()) return 2;
                return imageOut->Append(image) ? 3 : 0;
            };
            if (!Platform::ChildProcess::Supported()) {
                // Where no process can be copied (a build with the address
                // sanitizer), on this thread: its memory is then this
                // process's, and a database going waits for it.
                end = Platform::ChildProcess::End{true, work(), 0};
            } else {
                std::lock_guard<std::mutex> lock(compileMutex_);
                if (!abandoned_) {
                    const Platform::MemoryFile* outputs[] = {&*cacheOut, &*imageOut};
                    child = Platform::ChildProcess::Start(work, outputs, kCompileLimit, ec);
                    if (!child) problem = "cannot start a process for the compile: " + ec.message();
                    child_ = child.get();
                }
            }
        }
        if (child) {
            end = child->Wait();
            std::lock_guard<std::mutex> lock(compileMutex_);
            child_ = nullptr;
        }
        child.reset();
        bool abandoned = false;
        {
            std::lock_guard<std::mutex> lock(compileMutex_);
            abandoned = abandoned_;
        }
        if (end) {
            std::optional<Platform::MemoryFile::View> image;
            if (abandoned) {
                // Ended on purpose: the database is going, or a newer load came.
            } else if (!end->exited || end->code != 0) {
                problem = "the compile's process ended with " + end->Describe() +
                          (end->exited && end->code == 2 ? " (the compiled matcher cannot be laid out)" : "");
            } else if (image = imageOut->Map(MaxMatcherCacheBytes(), ec); !image) {
                problem = "the compile's result cannot be read: " + ec.message();
            } else if (image->Bytes().empty()) {
                // The portable matcher won: the cache says so.
                const auto note = cacheOut->Map(MaxMatcherCacheBytes(), ec);
                if (!note || note->Bytes() != MatcherCacheBytes(*next->matcher, key))
                    problem = "the compile's result does not check out";
                else if (cachePath)
                    written = WriteMatcherCacheBytes(*cachePath, note->Bytes());
            } else {
                auto keep = std::make_shared<const Platform::MemoryFile::View>(std::move(*image));
                const std::string_view bytes = keep->Bytes();
                auto literal = LiteralMatcher::FromImage(next->Patterns(), bytes, std::move(keep));
                if (!literal) {
                    problem = "the compile's result does not check out";
                } else {
                    // Copied by the system, so that the compiled size is not
                    // this process's twice.
                    if (cachePath) written = !cacheOut->SaveAtomically(*cachePath);
                    auto faster = std::make_shared<const Snapshot>(
                        next->records, next->version, next->extras,
                        std::make_unique<const AnyMatcher>(std::unique_ptr<const LiteralMatcher>(std::move(literal))));
                    std::shared_ptr<const Snapshot> previous;
                    {
                        std::unique_lock<Platform::RwLock> lock(lock_);
                        // Only if no other load came in between.
                        if (snapshot_ == next) previous = std::exchange(snapshot_, std::move(faster));
                    }
                    // The portable matcher goes with the last scan on it.
                    previous.reset();
                    next.reset();
                    Platform::TrimWorkingSet();
                }
            }
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
#else
    (void)next, (void)key;
#endif
    // Under the lock, so that a handler taken away is not called after.
    std::lock_guard<std::mutex> done(compileMutex_);
    cacheWritten_ = written;
    if (!problem.empty() && warn_) {
        try {
            warn_("The compiled matcher cannot be made for " +
                  (cachePath ? (cachePath->parent_path() / cachePath->stem()).string()
                             : std::string("the signature database")) +
                  ": " + problem + "; the portable matcher stays in use");
        } catch (const std::exception&) {
        }
    }
}

void VirusDatabase::SetWarningHandler(std::function<void(const std::string&)> warn) {
    std::lock_guard<std::mutex> guard(compileMutex_);
    warn_ = std::move(warn);
}

bool VirusDatabase::WaitForMatcher() {
    JoinCompile(false);
    std::lock_guard<std::mutex> guard(compileMutex_);
    return cacheWritten_;
}

bool VirusDatabase::CompiledMatcherServes() const { return Current()->matcher->Compiled(); }

void VirusDatabase::Swap(std::shared_ptr<const Snapshot> next) {
    std::shared_ptr<const Snapshot> previous;
    {
        std::unique_lock<Platform::RwLock> guard(lock_);
        previous = std::exchange(snapshot_, std::move(next));
    }
    // `previous` (and with it the old matcher) goes when the last scan using
    // it ends, outside the lock.
    previous.reset();
    // Building the matcher leaves a few times its own size in freed heap
    // behind (a 100,000-signature database: about 200 MiB); hand it back.
    Platform::TrimWorkingSet();
}

std::shared_ptr<const VirusDatabase::Snapshot> VirusDatabase::Current() const {
    std::shared_lock<Platform::RwLock> guard(lock_);
    return snapshot_;
}

std::string VirusDatabase::GetVersion() const {
    std::shared_lock<Platform::RwLock> guard(lock_);
    return snapshot_->version;
}

std::size_t VirusDatabase::RecordCount() const { return Current()->records->size(); }

std::size_t VirusDatabase::SignatureCount() const { return Current()->signatures; }

std::size_t VirusDatabase::LinearPatternCount() const {
    return Current()->matcher->LinearPatternCount();
}

bool VirusDatabase::FindPattern(std::string_view content, std::string& name) const {
    const auto snapshot = Current();
    if (snapshot->extras) {
        Scan scan(snapshot, [content](std::string&) { return content; });
        try {
            scan.Feed(content);
            return scan.Finish(name);
        } catch (const MatcherFailure&) {
            return scan.FinishFallback(content, name);
        }
    }
    std::optional<std::uint32_t> index;
    try {
        index = snapshot->matcher->FindFirst(content);
    } catch (const MatcherFailure&) {
        index = snapshot->FindFallback(content);
    }
    if (!index) return false;
    name.assign(snapshot->records->Name(*index));
    return true;
}

VirusDatabase::Scan::Scan(std::shared_ptr<const Snapshot> snapshot, ContentSource source)
    : snapshot_(std::move(snapshot)),
      scan_(snapshot_->matcher->Begin()),
      extras_(snapshot_->extras.get()),
      source_(std::move(source)) {
    if (const std::uint32_t from = snapshot_->WatchFrom(); from != WatchedHits::kNothing) scan_.Watch(from);
}

void VirusDatabase::Scan::ExpectSize(std::uint64_t size) {
    if (extras_ == nullptr || fed_ != 0 || digesting_) return;
    const unsigned kinds = extras_->DigestKindsFor(size);
    if (kinds == 0) return;
    static constexpr Platform::DigestKind kKinds[] = {Platform::DigestKind::Md5, Platform::DigestKind::Sha1,
                                                      Platform::DigestKind::Sha256};
    try {
        for (unsigned k = 0; k < 3; ++k)
            if (kinds & (1u << k)) digests_.emplace_back(kKinds[k]);
    } catch (const std::exception&) {
        digests_.clear();  // the content is taken again at the end instead
        return;
    }
    expected_ = size;
    digesting_ = true;
}

void VirusDatabase::Scan::Feed(std::string_view piece) {
    if (!scan_.Decided()) scan_.Feed(piece);
    if (extras_ == nullptr) return;
    fed_ += piece.size();
    if (digesting_) {
        try {
            for (Platform::Digest& d : digests_) d.Update(piece);
        } catch (const std::exception&) {
            digesting_ = false;
            digests_.clear();
        }
    }
    if (!source_) kept_.append(piece);
}

bool VirusDatabase::Scan::Decide(std::optional<std::uint32_t> index, std::string_view content, Needs needs,
                                 std::string& name) const {
    if (!cut_ && needs.hashes)
        if (const auto hit = extras_->FindHash(content)) {
            name.assign(*hit);
            return true;
        }
    if (index) {
        name.assign(snapshot_->records->Name(*index));
        return true;
    }
    if (needs.bodies) {
        // Without a search that says which anchors occur, every one is looked for.
        const auto hit = needs.anchorsFound ? extras_->FindBodyAmong(content, !cut_, *needs.anchorsFound)
                                            : extras_->FindBody(content, !cut_);
        if (hit) {
            name.assign(*hit);
            return true;
        }
    }
    return false;
}

bool VirusDatabase::Scan::Finish(std::string& name) {
    const auto index = scan_.Finish();
    Needs needs;
    std::vector<std::uint32_t> anchorsFound;
    if (extras_ != nullptr) {
        needs.hashes = !cut_ && extras_->WantsDigests(fed_);
        // Digests computed on the way answer for the hashes, when they are
        // of the content fed.
        if (needs.hashes && digesting_ && fed_ == expected_) {
            std::array<std::string, 3> digests;
            bool complete = true;
            try {
                for (Platform::Digest& d : digests_) {
                    const Platform::DigestKind kind = d.Kind();
                    digests[kind == Platform::DigestKind::Md5 ? 0 : kind == Platform::DigestKind::Sha1 ? 1 : 2] =
                        d.Finish();
                }
            } catch (const std::exception&) {
                complete = false;
            }
            digesting_ = false;
            if (complete) {
                if (const auto hit = extras_->FindHashOf(fed_, digests)) {
                    name.assign(*hit);
                    return true;
                }
                needs.hashes = false;
            }
        }
        // A literal hit of virus.db comes before the packs' bodies: only a
        // hash could still come first.
        if (!index && scan_.Watched().Any()) {
            needs.bodies = true;
            anchorsFound = scan_.Watched().Hits();
            needs.anchorsFound = &anchorsFound;
        }
    }
    if (needs.hashes || needs.bodies) {
        if (!source_) return Decide(index, kept_, needs, name);
        std::string storage;
        const std::string_view content = source_(storage);
        if (content.empty() || content.size() != fed_) throw ContentUnavailable();
        return Decide(index, content, needs, name);
    }
    if (!index) return false;
    name.assign(snapshot_->records->Name(*index));
    return true;
}

bool VirusDatabase::Scan::FinishFallback(std::string_view content, std::string& name) const {
    const auto index = snapshot_->FindFallback(content);
    if (extras_ != nullptr) return Decide(index, content, {true, true, nullptr}, name);
    if (!index) return false;
    name.assign(snapshot_->records->Name(*index));
    return true;
}

VirusDatabase::Scan VirusDatabase::BeginScan(ContentSource source) const { return Scan(Current(), std::move(source)); }

}  // namespace Halvo::Detection
