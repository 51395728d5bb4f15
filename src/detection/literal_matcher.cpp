/*
 * Finds the lowest-numbered pattern that occurs in a stream of bytes, using Hyperscan. Building
 * drops empty and repeated patterns, splits the rest into shards compiled in parallel, and leaves
 * what Hyperscan refuses to a plain substring search. A Scan borrows scratch memory from the
 * matcher's pool, opens one stream per shard, is fed pieces and is finished once; the answer is
 * the smallest index over shards and linear patterns. A built matcher can be saved as a
 * checksummed cache or as an image whose databases are used in place. The matcher has to outlive
 * its scans.
 */
#include "detection/literal_matcher.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <hs/hs.h>

#include "detection/testing.h"
#include "platform/crypto.h"

namespace Halvo::Detection {
namespace {

// A database that Hyperscan refuses because of one pattern is compiled again
// without it; after this many refusals the rest of the shard goes linear.
constexpr int kMaxCompileAttempts = 8;
// Pieces handed to Hyperscan at once (its lengths are 32-bit).
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// The test hook, set by one thread while a build runs on another: every
// build takes a copy of it under the mutex.
std::mutex compileFaultMutex;
// Empty when no fault is wanted; a pattern for which it returns true is treated as if Hyperscan
// had refused it.
std::function<bool(std::string_view)> compileFault;

std::function<bool(std::string_view)> CompileFault() {
    std::lock_guard<std::mutex> guard(compileFaultMutex);
    return compileFault;
}

// Atomic because scans on other threads read it without a lock, once per piece.
std::atomic<bool> scanFault{false};

// Result for one shard. The database is null when nothing could be compiled, and whoever receives
// the outcome has to free it.
struct CompileOutcome {
    hs_database_t* database = nullptr;
    std::vector<std::uint32_t> refused;  // pattern indexes
};

// `pattern` as a Hyperscan expression that matches exactly its bytes.
std::string Escaped(std::string_view pattern) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Four characters per byte: 0x41 becomes \x41. Written this way, `.` or `*` has no special
    // meaning and a zero byte cannot cut the C string short.
    out.reserve(pattern.size() * 4);
    for (const char c : pattern) {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

// Compiles the patterns named by `ids`; when Hyperscan complains about one, drops it and tries
// again. `ids` and `escaped` shrink in step, so a position means the same pattern in both.
// Whatever is left when the attempts run out, or after an error tied to no single pattern, is
// returned as refused, so each id ends up either in the database or in `refused`.
CompileOutcome CompileShard(const std::vector<std::string_view>& patterns,
                            std::vector<std::uint32_t> ids) {
    CompileOutcome out;
    const auto fault = CompileFault();
    std::vector<std::string> escaped;
    escaped.reserve(ids.size());
    for (std::uint32_t id : ids) escaped.push_back(Escaped(patterns[id]));
    for (int attempt = 0; attempt < kMaxCompileAttempts && !ids.empty(); ++attempt) {
        // Rebuilt on every attempt, because erasing from `escaped` moves strings and leaves the
        // old pointers stale.
        std::vector<const char*> expressions;
        expressions.reserve(ids.size());
        for (const std::string& e : escaped) expressions.push_back(e.c_str());
        // SINGLEMATCH: the first report of a pattern is all a scan needs.
        const std::vector<unsigned> flags(ids.size(), HS_FLAG_SINGLEMATCH | HS_FLAG_DOTALL);
        // Patterns report under their index in the full list, so OnMatch need not translate shard
        // positions back.
        const std::vector<unsigned> hsIds(ids.begin(), ids.end());

        int failed = -1;
        bool refused = false;
        if (fault) {
            // The hook yields a position in `ids`, as Hyperscan's own error does, so both kinds of
            // refusal share the code below.
            for (std::size_t k = 0; k < ids.size() && !refused; ++k)
                if (fault(patterns[ids[k]])) refused = true, failed = static_cast<int>(k);
        }
        if (!refused) {
            hs_compile_error_t* error = nullptr;
            hs_database_t* database = nullptr;
            // Stream mode lets a match begin in one piece of content and end in a later one.
            if (hs_compile_multi(expressions.data(), flags.data(), hsIds.data(),
                                 static_cast<unsigned>(ids.size()), HS_MODE_STREAM, nullptr, &database,
                                 &error) == HS_SUCCESS) {
                out.database = database;
                return out;
            }
            failed = error != nullptr ? error->expression : -1;
            hs_free_compile_error(error);
        }
        // A negative position means the error is not about one pattern, so there is nothing to
        // drop before another attempt.
        if (failed < 0 || static_cast<std::size_t>(failed) >= ids.size()) break;
        out.refused.push_back(ids[static_cast<std::size_t>(failed)]);
        ids.erase(ids.begin() + failed);
        escaped.erase(escaped.begin() + failed);
    }
    out.refused.insert(out.refused.end(), ids.begin(), ids.end());
    return out;
}

// Lack of memory is kept apart from MatcherFailure, which callers answer by falling back to
// another matcher.
[[noreturn]] void ThrowMatcherError(const char* what, hs_error_t rc) {
    if (rc == HS_NOMEM) throw std::bad_alloc();
    throw MatcherFailure(std::string("signature matching failed: ") + what + " returned " +
                         std::to_string(rc));
}

}  // namespace

// A shard that is already compiling keeps the copy it took; the hook reaches those that start
// later.
template <>
void TestHooks::SetCompileFault<LiteralMatcher>(std::function<bool(std::string_view)> refuses) {
    std::lock_guard<std::mutex> guard(compileFaultMutex);
    compileFault = std::move(refuses);
}

template <>
void TestHooks::SetScanFault<LiteralMatcher>(bool failScans) {
    scanFault = failScans;
}

LiteralMatcher::LiteralMatcher(const std::vector<std::string_view>& patterns)
    : LiteralMatcher(patterns, Sharding{}) {}

// Indexes stay below kNone, which stands for "no match", hence the limit on the count. `patterns`
// is needed only during construction: linear patterns are copied, and a compiled database no
// longer refers to the text.
LiteralMatcher::LiteralMatcher(const std::vector<std::string_view>& patterns, Sharding sharding) {
    if (patterns.size() >= kNone) throw std::length_error("too many signature patterns");
    patternCount_ = static_cast<std::uint32_t>(patterns.size());

    // Only the first of equal patterns can ever be the answer, so later
    // copies are left out.
    std::vector<std::uint32_t> ids;
    // Filled in rising order, so cutting the list into consecutive runs gives shards with
    // ascending index ranges.
    ids.reserve(patterns.size());
    {
        std::unordered_set<std::string_view> seen;
        seen.reserve(patterns.size());
        for (std::size_t i = 0; i < patterns.size(); ++i)
            if (!patterns[i].empty() && seen.insert(patterns[i]).second)
                ids.push_back(static_cast<std::uint32_t>(i));
    }
    // With no shards and no linear patterns, prototype_ stays null and a scan finds nothing.
    if (ids.empty()) return;

    std::vector<std::uint32_t> refused;
    if (hs_valid_platform() != HS_SUCCESS) {
        // Hyperscan does not support this processor, so all patterns are searched linearly.
        refused = std::move(ids);
    } else {
        const std::size_t per = std::max<std::size_t>(sharding.patternsPerDatabase, 1);
        // Rounded up, then limited: 10 ids at 4 per database make (10 + 3) / 4 = 3 shards. The
        // cuts at 10 * s / 3 fall at 0, 3, 6 and 10, giving sizes 3, 3 and 4; there are never more
        // shards than ids, so none is empty.
        const std::size_t shardCount =
            std::clamp<std::size_t>((ids.size() + per - 1) / per, 1, std::max<std::size_t>(sharding.maxDatabases, 1));
        std::vector<std::vector<std::uint32_t>> parts(shardCount);
        for (std::size_t s = 0; s < shardCount; ++s)
            parts[s].assign(ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * s / shardCount),
                            ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * (s + 1) / shardCount));

        // Sized before the threads start, and each thread writes only its own element, so no lock
        // is needed.
        std::vector<CompileOutcome> outcomes(shardCount);
        std::vector<std::thread> helpers;
        try {
            for (std::size_t s = 1; s < shardCount; ++s)
                helpers.emplace_back([&, s] { outcomes[s] = CompileShard(patterns, parts[s]); });
        } catch (const std::system_error&) {
            // No more threads: the remaining shards are compiled below.
        }
        outcomes[0] = CompileShard(patterns, parts[0]);
        // Helper k compiles shard k + 1. If the thread for shard 3 could not be started, `helpers`
        // holds 2 and this loop begins at 3.
        for (std::size_t s = helpers.size() + 1; s < shardCount; ++s)
            outcomes[s] = CompileShard(patterns, parts[s]);
        for (std::thread& t : helpers) t.join();

        for (std::size_t s = 0; s < shardCount; ++s) {
            refused.insert(refused.end(), outcomes[s].refused.begin(), outcomes[s].refused.end());
            if (outcomes[s].database == nullptr) continue;
            const std::unordered_set<std::uint32_t> out(outcomes[s].refused.begin(),
                                                        outcomes[s].refused.end());
            // The smallest index really in the database. A refused one must not count: a scan
            // stops a shard early once this index is found, and an index the database cannot
            // report would never bring that about.
            std::uint32_t first = kNone;
            for (std::uint32_t id : parts[s])
                if (!out.count(id)) first = std::min(first, id);
            shards_.push_back({outcomes[s].database, first});
        }
    }
    // LinearBelow stops at the first index that is too high and so needs ascending order, while
    // refusals arrive shard by shard in the order they happened.
    std::sort(refused.begin(), refused.end());
    for (std::uint32_t id : refused) linear_.push_back({id, std::string(patterns[id])});
    AllocateScratch();
}

// Hyperscan enlarges the same scratch for each database in turn, so the prototype ends up fit for
// every shard. On failure everything is released here, since a constructor that throws gets no
// destructor call. Emptying the fields keeps the destructor from freeing them again when the
// caller was Deserialize or FromImage.
void LiteralMatcher::AllocateScratch() {
    for (const Shard& shard : shards_) {
        const hs_error_t rc = hs_alloc_scratch(shard.database, &prototype_);
        if (rc != HS_SUCCESS) {
            FreeDatabases();
            hs_free_scratch(prototype_);
            prototype_ = nullptr;
            ThrowMatcherError("hs_alloc_scratch", rc);
        }
    }
}

namespace {

// Cache file layout, integers little-endian:
//   magic "HALVOHSC", u32 format
//   u32 length + Hyperscan's version text, u32 tune, u64 CPU features
//   u32 length + key, u32 pattern count
//   u32 shard count, per shard: u32 first index, u64 length, database bytes
//   u32 linear count, per linear pattern: u32 index
//   SHA-256 of everything before it
constexpr std::string_view kCacheMagic = "HALVOHSC";
// Has to change with the layout, because Deserialize tells layouts apart by this number.
constexpr std::uint32_t kCacheFormat = 1;
constexpr std::size_t kDigestBytes = 32;

// Lowest byte first whatever the host's order: 0x0102 is stored as 02 01 00 00.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads the cache layout front to back; every read fails once past the end.
class CacheReader {
public:
    explicit CacheReader(std::string_view bytes) : rest_(bytes) {}
    bool U32(std::uint32_t& v) {
        std::uint64_t w;
        if (!Fixed(4, w)) return false;
        v = static_cast<std::uint32_t>(w);
        return true;
    }
    bool U64(std::uint64_t& v) { return Fixed(8, v); }
    // The view handed out points into the caller's bytes and is valid only as long as they are.
    bool Bytes(std::size_t n, std::string_view& out) {
        if (rest_.size() < n) return false;
        out = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }
    bool Text(std::string_view& out) {
        std::uint32_t n;
        return U32(n) && Bytes(n, out);
    }
    bool AtEnd() const { return rest_.empty(); }

private:
    bool Fixed(int n, std::uint64_t& v) {
        if (rest_.size() < static_cast<std::size_t>(n)) return false;
        v = 0;
        // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and
        // overwrite the higher bytes with ones.
        for (int i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(rest_[static_cast<std::size_t>(i)])} << (8 * i);
        rest_.remove_prefix(static_cast<std::size_t>(n));
        return true;
    }
    std::string_view rest_;
};

bool CurrentPlatform(hs_platform_info_t& platform) {
    platform = {};
    return hs_populate_platform(&platform) == HS_SUCCESS;
}

std::string DigestOf(std::string_view bytes) {
    const Platform::Sha256Digest d = Platform::Sha256Of(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

// Joins the properties a stored database depends on, the same ones Deserialize compares. Empty
// when the platform cannot be determined.
std::string LiteralMatcher::PlatformTag() {
    hs_platform_info_t platform;
    if (!CurrentPlatform(platform)) return {};
    std::string out(hs_version());
    PutU32(out, platform.tune);
    PutU64(out, platform.cpu_features);
    return out;
}

// Returns an empty string when the platform is unknown or a database cannot be serialized, so
// callers have to check before storing the result. Linear patterns are saved as indexes only;
// their bytes come from the list given to Deserialize.
std::string LiteralMatcher::Serialize(std::string_view key) const {
    hs_platform_info_t platform;
    if (!CurrentPlatform(platform)) return {};
    std::string out(kCacheMagic);
    PutU32(out, kCacheFormat);
    const std::string_view version = hs_version();
    PutU32(out, static_cast<std::uint32_t>(version.size()));
    out += version;
    PutU32(out, platform.tune);
    PutU64(out, platform.cpu_features);
    PutU32(out, static_cast<std::uint32_t>(key.size()));
    out += key;
    PutU32(out, patternCount_);
    PutU32(out, static_cast<std::uint32_t>(shards_.size()));
    for (const Shard& shard : shards_) {
        char* bytes = nullptr;
        std::size_t length = 0;
        if (hs_serialize_database(shard.database, &bytes, &length) != HS_SUCCESS) return {};
        PutU32(out, shard.firstId);
        PutU64(out, length);
        out.append(bytes, length);
        std::free(bytes);
    }
    PutU32(out, static_cast<std::uint32_t>(linear_.size()));
    for (const LinearPattern& p : linear_) PutU32(out, p.index);
    // The digest covers all bytes before it, so nothing may be appended afterwards.
    out += DigestOf(out);
    return out;
}

// Returns null for bytes that do not fit this platform, key or pattern count, but throws when
// scratch memory cannot be allocated. The pattern texts themselves are not compared, so `key` has
// to change whenever their content or order does.
std::unique_ptr<LiteralMatcher> LiteralMatcher::Deserialize(const std::vector<std::string_view>& patterns,
                                                            std::string_view bytes, std::string_view key) {
    // Too short an input would make the subtraction below wrap around.
    if (bytes.size() < kDigestBytes || patterns.size() >= kNone) return nullptr;
    const std::string_view body = bytes.substr(0, bytes.size() - kDigestBytes);
    if (DigestOf(body) != bytes.substr(body.size())) return nullptr;

    CacheReader in(body);
    std::string_view magic, version, storedKey;
    std::uint32_t format = 0, tune = 0, count = 0, shardCount = 0, linearCount = 0;
    std::uint64_t features = 0;
    hs_platform_info_t platform;
    if (!in.Bytes(kCacheMagic.size(), magic) || magic != kCacheMagic || !in.U32(format) ||
        format != kCacheFormat || !in.Text(version) || version != std::string_view(hs_version()) ||
        !in.U32(tune) || !in.U64(features) || !CurrentPlatform(platform) || tune != platform.tune ||
        features != platform.cpu_features || !in.Text(storedKey) || storedKey != key || !in.U32(count) ||
        count != patterns.size() || !in.U32(shardCount) || shardCount > patterns.size())
        return nullptr;

    // From here on an early return destroys the matcher, which frees the databases taken over so
    // far.
    std::unique_ptr<LiteralMatcher> matcher(new LiteralMatcher());
    matcher->patternCount_ = count;
    for (std::uint32_t s = 0; s < shardCount; ++s) {
        std::uint32_t first = 0;
        std::uint64_t length = 0;
        std::string_view database;
        // `length` is compared as a 64-bit value before the cast, which could otherwise shorten a
        // huge number to a plausible one where size_t has 32 bits.
        if (!in.U32(first) || first >= count || !in.U64(length) || length > body.size() ||
            !in.Bytes(static_cast<std::size_t>(length), database))
            return nullptr;
        // Hyperscan checks its own header (version, platform, mode) again.
        hs_database_t* db = nullptr;
        if (hs_deserialize_database(database.data(), database.size(), &db) != HS_SUCCESS) return nullptr;
        matcher->shards_.push_back({db, first});
    }
    if (!in.U32(linearCount) || linearCount > patterns.size()) return nullptr;
    std::uint32_t previous = 0;
    for (std::uint32_t k = 0; k < linearCount; ++k) {
        std::uint32_t index = 0;
        // Strictly rising indexes keep the early stop in LinearBelow valid, and an empty pattern
        // would be found in any content.
        if (!in.U32(index) || index >= count || (k > 0 && index <= previous) || patterns[index].empty())
            return nullptr;
        previous = index;
        matcher->linear_.push_back({index, std::string(patterns[index])});
    }
    if (!in.AtEnd()) return nullptr;
    matcher->AllocateScratch();
    return matcher;
}

namespace {

// Image layout, integers little-endian:
//   magic "HALVOIMG", u32 pattern count
//   u32 shard count, per shard: u32 first index, u64 offset, u64 size
//   u32 linear count, per linear pattern: u32 index
//   each shard's database as Hyperscan holds it in memory, at its offset
constexpr std::string_view kImageMagic = "HALVOIMG";

// Rounds the size up to the next multiple: with an alignment of 64, 100 bytes grow to 128, while
// 128 stay as they are.
void PadTo(std::string& out, std::size_t alignment) {
    out.resize((out.size() + alignment - 1) / alignment * alignment, '\0');
}

}  // namespace

std::string LiteralMatcher::Image() const {
    // The databases as they would be deserialised at an address with the
    // alignment the image is mapped at (Hyperscan places the bytecode by the
    // database's address; its bytecode holds offsets only).
    std::vector<std::string> databases;
    for (const Shard& shard : shards_) {
        char* bytes = nullptr;
        std::size_t length = 0;
        if (hs_serialize_database(shard.database, &bytes, &length) != HS_SUCCESS) return {};
        std::size_t size = 0;
        if (hs_serialized_database_size(bytes, length, &size) != HS_SUCCESS) {
            std::free(bytes);
            return {};
        }
        // aligned_alloc expects a multiple of the alignment; only the first `size` bytes are kept
        // afterwards.
        const std::size_t rounded = (size + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
        void* at = std::aligned_alloc(kImageAlignment, rounded);
        if (at == nullptr) {
            std::free(bytes);
            throw std::bad_alloc();
        }
        const hs_error_t rc = hs_deserialize_database_at(bytes, length, static_cast<hs_database_t*>(at));
        std::free(bytes);
        if (rc == HS_SUCCESS) databases.emplace_back(static_cast<const char*>(at), size);
        std::free(at);
        if (rc != HS_SUCCESS) return {};
    }
    std::string head(kImageMagic);
    PutU32(head, patternCount_);
    PutU32(head, static_cast<std::uint32_t>(shards_.size()));
    // Start of the shard table, whose entries take 4 + 8 + 8 = 20 bytes. Offsets are first written
    // as 0, because they depend on the length of the finished header and of the databases before
    // them.
    std::size_t tableAt = head.size();
    for (std::size_t s = 0; s < shards_.size(); ++s) {
        PutU32(head, shards_[s].firstId);
        PutU64(head, 0);
        PutU64(head, databases[s].size());
    }
    PutU32(head, static_cast<std::uint32_t>(linear_.size()));
    for (const LinearPattern& p : linear_) PutU32(head, p.index);
    std::string out = std::move(head);
    for (std::size_t s = 0; s < shards_.size(); ++s) {
        PadTo(out, kImageAlignment);
        const std::uint64_t offset = out.size();
        // Fills in the offset, 4 bytes into the entry. The table begins at 8 + 4 + 4 = 16, so the
        // first offset goes to bytes 20 to 27 and the second to 40 to 47.
        for (int i = 0; i < 8; ++i) out[tableAt + 4 + static_cast<std::size_t>(i)] = static_cast<char>(offset >> (8 * i));
        tableAt += 20;
        out += databases[s];
        // Given back as soon as it is copied, so that the image and a full second set of databases
        // are not held together.
        databases[s].clear();
        databases[s].shrink_to_fit();
    }
    return out;
}

// Uses the databases where they lie instead of copying them. `keep` owns the image's memory and
// must not be null, since FreeDatabases takes a set storage_ as the sign that Hyperscan does not
// own the databases.
std::unique_ptr<LiteralMatcher> LiteralMatcher::FromImage(const std::vector<std::string_view>& patterns,
                                                          std::string_view image, std::shared_ptr<const void> keep) {
    // Offsets are multiples of the alignment, so the databases are aligned in memory only if the
    // image's start is.
    if (reinterpret_cast<std::uintptr_t>(image.data()) % kImageAlignment != 0 || patterns.size() >= kNone)
        return nullptr;
    CacheReader in(image);
    std::string_view magic;
    std::uint32_t count = 0, shardCount = 0, linearCount = 0;
    if (!in.Bytes(kImageMagic.size(), magic) || magic != kImageMagic || !in.U32(count) ||
        count != patterns.size() || !in.U32(shardCount) || shardCount > patterns.size())
        return nullptr;
    std::unique_ptr<LiteralMatcher> matcher(new LiteralMatcher());
    matcher->patternCount_ = count;
    matcher->storage_ = std::move(keep);
    for (std::uint32_t s = 0; s < shardCount; ++s) {
        std::uint32_t first = 0;
        std::uint64_t offset = 0, size = 0;
        // `size` is compared with what remains after `offset`, because the sum of the two could
        // overflow.
        if (!in.U32(first) || first >= count || !in.U64(offset) || !in.U64(size) || offset % kImageAlignment != 0 ||
            offset > image.size() || size > image.size() - offset || size == 0)
            return nullptr;
        auto* db = reinterpret_cast<hs_database_t*>(const_cast<char*>(image.data() + offset));
        char* info = nullptr;
        // The text is thrown away; the call is made for Hyperscan's check of the database header.
        if (hs_database_info(db, &info) != HS_SUCCESS) return nullptr;
        std::free(info);
        matcher->shards_.push_back({db, first});
    }
    if (!in.U32(linearCount) || linearCount > patterns.size()) return nullptr;
    std::uint32_t previous = 0;
    for (std::uint32_t k = 0; k < linearCount; ++k) {
        std::uint32_t index = 0;
        if (!in.U32(index) || index >= count || (k > 0 && index <= previous) || patterns[index].empty())
            return nullptr;
        previous = index;
        matcher->linear_.push_back({index, std::string(patterns[index])});
    }
    // Bytes left in the reader are expected here, as padding and the databases follow the table.
    matcher->AllocateScratch();
    return matcher;
}

void LiteralMatcher::FreeDatabases() {
    // Databases of an image live in its storage.
    if (!storage_)
        for (const Shard& shard : shards_) hs_free_database(shard.database);
    shards_.clear();
}

// Scans return their scratch to this pool, so all of them have to be gone by now.
LiteralMatcher::~LiteralMatcher() {
    for (hs_scratch_t* s : idleScratch_) hs_free_scratch(s);
    hs_free_scratch(prototype_);
    FreeDatabases();
}

// A scratch can serve only one scan at a time, so concurrent scans each get their own: an idle one
// if there is any, else a clone of the prototype, which is itself never scanned with. Null when
// the matcher has no shards.
hs_scratch_t* LiteralMatcher::AcquireScratch() const {
    if (prototype_ == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> guard(scratchMutex_);
        if (!idleScratch_.empty()) {
            hs_scratch_t* s = idleScratch_.back();
            idleScratch_.pop_back();
            return s;
        }
    }
    hs_scratch_t* s = nullptr;
    if (const hs_error_t rc = hs_clone_scratch(prototype_, &s); rc != HS_SUCCESS)
        ThrowMatcherError("hs_clone_scratch", rc);
    return s;
}

void LiteralMatcher::ReleaseScratch(hs_scratch_t* scratch) const {
    if (scratch == nullptr) return;
    std::lock_guard<std::mutex> guard(scratchMutex_);
    try {
        idleScratch_.push_back(scratch);
    } catch (...) {
        // The pool could not grow, so the scratch is freed instead. Letting the exception out
        // would be fatal when the caller is a destructor.
        hs_free_scratch(scratch);
    }
}

// Looks for a linear pattern that beats `best` and returns the better index. With `best` 7 and
// linear patterns 3, 5 and 9, a hit on 5 returns 5, and 9 is never searched. Watched patterns are
// noted and passed over; as they have the highest indexes, they are reached only when no ordinary
// pattern has matched.
std::uint32_t LiteralMatcher::LinearBelow(std::uint32_t best, std::string_view content, WatchedHits* watch) const {
    for (const LinearPattern& p : linear_) {
        if (p.index >= best) break;
        if (p.bytes.size() <= content.size() && content.find(p.bytes) != std::string_view::npos) {
            if (watch == nullptr || !watch->Watches(p.index)) return p.index;
            watch->Note(p.index);
        }
    }
    return best;
}

// Content is kept only when there are linear patterns: they are searched at the end, in one piece,
// since a hit may span two fed pieces.
LiteralMatcher::Scan LiteralMatcher::Begin() const { return Scan(*this, !linear_.empty()); }

// The whole content is at hand, so the scan keeps no copy. That is why this calls FinishCompiled
// and searches `content` itself, where Finish would search the kept copy.
std::optional<std::uint32_t> LiteralMatcher::FindFirst(std::string_view content) const {
    Scan scan(*this, false);
    scan.Feed(content);
    const std::uint32_t best = LinearBelow(scan.FinishCompiled(), content);
    if (best == kNone) return std::nullopt;
    return best;
}

LiteralMatcher::Scan::Scan(const LiteralMatcher& matcher, bool keepContent)
    : matcher_(&matcher), keepContent_(keepContent) {
    try {
        scratch_ = matcher.AcquireScratch();
        // Reserved first, so that push_back cannot throw while only the local `state` knows of an
        // open stream.
        shards_.reserve(matcher.shards_.size());
        for (const Shard& shard : matcher.shards_) {
            ShardState state;
            state.firstId = shard.firstId;
            if (const hs_error_t rc = hs_open_stream(shard.database, 0, &state.stream);
                rc != HS_SUCCESS)
                ThrowMatcherError("hs_open_stream", rc);
            shards_.push_back(state);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws.
        Release();
        throw;
    }
}

// The source is left finished, without scratch or streams: its destructor has nothing to give
// back, and feeding it throws.
LiteralMatcher::Scan::Scan(Scan&& other) noexcept
    : matcher_(other.matcher_),
      scratch_(std::exchange(other.scratch_, nullptr)),
      shards_(std::move(other.shards_)),
      keepContent_(other.keepContent_),
      kept_(std::move(other.kept_)),
      finished_(std::exchange(other.finished_, true)),
      watch_(std::move(other.watch_)) {
    other.shards_.clear();
}

LiteralMatcher::Scan::~Scan() { Release(); }

// Closing without a callback drops pending matches. Fields are nulled on the way, so a second
// call, such as the destructor's after FinishCompiled, does nothing.
void LiteralMatcher::Scan::Release() {
    for (ShardState& s : shards_) {
        if (s.stream != nullptr) hs_close_stream(s.stream, nullptr, nullptr, nullptr);
        s.stream = nullptr;
    }
    if (matcher_ != nullptr) matcher_->ReleaseScratch(scratch_);
    scratch_ = nullptr;
}

// Called by Hyperscan for each match; a non-zero return stops the shard. In a shard holding 4, 9
// and 12, a hit on 9 is recorded and scanning goes on, while a hit on 4 ends it. Watched patterns
// are handled first, so they never become the best match.
int LiteralMatcher::Scan::OnMatch(unsigned id, unsigned long long, unsigned long long, unsigned,
                                  void* context) {
    auto* state = static_cast<ShardState*>(context);
    if (state->watch->Watches(id)) {
        state->watch->Note(id);
        return 0;
    }
    if (id < state->best) state->best = id;
    // Nothing in this database can beat its own smallest index.
    return state->best == state->firstId ? 1 : 0;
}

std::uint32_t LiteralMatcher::Scan::Best() const {
    std::uint32_t best = kNone;
    for (const ShardState& s : shards_) best = std::min(best, s.best);
    return best;
}

// Streams carry their state from one piece to the next, so cutting the input loses no match.
void LiteralMatcher::Scan::Feed(std::string_view piece) {
    if (finished_) throw std::logic_error("signature scan fed after it finished");
    if (keepContent_) kept_.append(piece);
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), kMaxPiece);
        FeedPiece(piece.substr(0, n));
        piece.remove_prefix(n);
    }
}

void LiteralMatcher::Scan::FeedPiece(std::string_view piece) {
    if (scanFault) throw MatcherFailure("signature matching failed (fault injected for testing)");
    std::uint32_t best = Best();
    for (ShardState& s : shards_) {
        if (s.done) continue;
        // A shard whose smallest index is not below the best match so far
        // cannot change the answer.
        if (s.firstId >= best) {
            s.done = true;
            continue;
        }
        s.watch = &watch_;  // the scan may have moved since
        const hs_error_t rc = hs_scan_stream(s.stream, piece.data(), static_cast<unsigned>(piece.size()),
                                             0, scratch_, &Scan::OnMatch, &s);
        if (rc == HS_SCAN_TERMINATED)
            s.done = true;
        else if (rc != HS_SUCCESS)
            ThrowMatcherError("hs_scan_stream", rc);
        // Lowering the bound at once spares later shards within the same piece: after a hit on 40,
        // a shard starting at 100 is skipped.
        best = std::min(best, s.best);
    }
}

// True once more content cannot change the answer, so a caller may stop feeding. With a best match
// of 5, an unfinished shard starting at 3 or a linear pattern 2 still forbids it. Watched patterns
// not yet seen are not considered.
bool LiteralMatcher::Scan::Decided() const {
    const std::uint32_t best = Best();
    if (best == kNone) return false;
    for (const ShardState& s : shards_)
        if (!s.done && s.firstId < best) return false;
    const auto& linear = matcher_->linear_;
    return linear.empty() || linear.front().index >= best;
}

// Ends the streams and returns the best compiled match, or kNone. Closing may still call OnMatch
// and needs the scratch for that, so Release has to come after the loop.
std::uint32_t LiteralMatcher::Scan::FinishCompiled() {
    if (finished_) throw std::logic_error("signature scan finished twice");
    finished_ = true;
    for (ShardState& s : shards_) {
        if (s.stream == nullptr) continue;
        // Taken out of the state before closing, so that Release on the failure path does not
        // close it again.
        hs_stream_t* stream = std::exchange(s.stream, nullptr);
        if (s.done) {
            hs_close_stream(stream, nullptr, nullptr, nullptr);
            continue;
        }
        // Closing reports matches that end at the end of the data.
        s.watch = &watch_;
        const hs_error_t rc = hs_close_stream(stream, scratch_, &Scan::OnMatch, &s);
        if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) {
            Release();
            ThrowMatcherError("hs_close_stream", rc);
        }
    }
    const std::uint32_t best = Best();
    Release();
    return best;
}

// Adds the linear patterns to the compiled result, searching the kept content only for indexes
// below it. Like FinishCompiled, it may be called once per scan.
std::optional<std::uint32_t> LiteralMatcher::Scan::Finish() {
    const std::uint32_t best = matcher_->LinearBelow(FinishCompiled(), kept_, &watch_);
    kept_.clear();
    if (best == kNone) return std::nullopt;
    return best;
}

}  // namespace Halvo::Detection
