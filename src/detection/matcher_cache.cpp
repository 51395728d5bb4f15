/*
 * Turns a matcher into cache bytes and back, so that a later start can skip the choice between the
 * portable and the compiled one. A compiled matcher is stored through its own serialiser, while a
 * portable one leaves just a short record of the choice and is built anew from the patterns on
 * reading. The leading magic decides which of the two paths the bytes take. Writer and reader must
 * pass the same key, computed from the pattern list in the same order. Failures come back as null,
 * false or an empty string, and the caller then builds its matcher itself.
 */
#include "detection/matcher_cache.h"

#include <cstdint>
#include <exception>

#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/engine_files.h"

namespace Halvo::Detection {
namespace {

// A 100,000-signature database compiles to some 50 MiB; anything far larger
// is not a cache this engine wrote.
constexpr std::size_t kMaxCacheBytes = std::size_t{1} << 30;

#if HALVO_HAVE_HYPERSCAN
// The cache of a database that the portable matcher scans fastest here:
// magic, the platform tag (Hyperscan's version and the CPU), the key, and a
// digest of all of it. The compiled matcher's own bytes start "HALVOHSC".
constexpr std::string_view kPortableMagic = "HALVOPMC";

std::string Digest(std::string_view bytes) {
    const Platform::Sha256Digest d = Platform::Sha256Of(bytes);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Empty when Hyperscan cannot name the platform.
std::string PortableChoice(std::string_view key) {
    const std::string tag = LiteralMatcher::PlatformTag();
    if (tag.empty()) return {};
    std::string out(kPortableMagic);
    // Writes the low four bytes, lowest first, so the record does not depend on byte order: 300
    // becomes 2C 01 00 00.
    const auto u32 = [&out](std::size_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(tag.size());
    out += tag;
    u32(key.size());
    out += key;
    // The digest is taken over everything appended so far, so this has to stay the last step.
    out += Digest(out);
    return out;
}
#endif

}  // namespace

bool MatcherCacheSupported() { return HALVO_HAVE_HYPERSCAN != 0; }

std::filesystem::path MatcherCachePath(const std::filesystem::path& databasePath) {
    std::filesystem::path out = databasePath;
    // Appends to the whole name and keeps the extension: "sigs.db" gives "sigs.db.matcher".
    out += ".matcher";
    return out;
}

std::string MatcherCacheKey(const std::vector<std::string_view>& patterns) {
    Platform::Sha256 hash;
    auto u64 = [&hash](std::uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
        hash.Update(std::string_view(b, 8));
    };
    u64(patterns.size());
    for (std::string_view p : patterns) {
        // The length before each pattern keeps the boundaries in the digest: without it, "ab","c"
        // and "a","bc" would hash alike.
        u64(p.size());
        hash.Update(p);
    }
    const Platform::Sha256Digest d = hash.Finish();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::unique_ptr<AnyMatcher> MatcherFromCacheBytes(std::string_view bytes,
                                                  const std::vector<std::string_view>& patterns,
                                                  std::string_view key) {
#if HALVO_HAVE_HYPERSCAN
    try {
        if (bytes.starts_with(kPortableMagic)) {
            // The record is not parsed: it is made again for this key and machine and compared
            // whole, so a difference in tag, key or digest, or a trailing byte, rejects it.
            const std::string expected = PortableChoice(key);
            if (expected.empty() || bytes != expected) return nullptr;
            return std::make_unique<AnyMatcher>(std::make_unique<const PortableMatcher>(patterns));
        }
        auto compiled = LiteralMatcher::Deserialize(patterns, bytes, key);
        if (!compiled) return nullptr;
        return std::make_unique<AnyMatcher>(std::unique_ptr<const LiteralMatcher>(std::move(compiled)));
    } catch (const std::exception&) {
        return nullptr;  // no memory for it: build instead
    }
#else
    (void)bytes, (void)patterns, (void)key;
    return nullptr;
#endif
}

std::unique_ptr<AnyMatcher> ReadMatcherCache(const std::filesystem::path& path,
                                             const std::vector<std::string_view>& patterns,
                                             std::string_view key) {
#if HALVO_HAVE_HYPERSCAN
    try {
        std::string bytes;
        // A true result means the read failed.
        if (Platform::ReadStateFile(path, kMaxCacheBytes, bytes)) return nullptr;
        return MatcherFromCacheBytes(bytes, patterns, key);
    } catch (const std::exception&) {
        return nullptr;  // no memory for it: build instead
    }
#else
    (void)path, (void)patterns, (void)key;
    return nullptr;
#endif
}

std::string MatcherCacheBytes(const AnyMatcher& matcher, std::string_view key) {
#if HALVO_HAVE_HYPERSCAN
    return matcher.Compiled() ? matcher.CompiledMatcher()->Serialize(key) : PortableChoice(key);
#else
    (void)matcher, (void)key;
    return {};
#endif
}

std::size_t MaxMatcherCacheBytes() { return kMaxCacheBytes; }

bool WriteMatcherCacheBytes(const std::filesystem::path& path, std::string_view bytes) {
    // Empty bytes mean there is nothing to cache, so an existing file is left as it is. The write
    // call yields true on failure, hence the negation.
    return MatcherCacheSupported() && !bytes.empty() && !Platform::WriteFileAtomically(path, bytes);
}

bool WriteMatcherCache(const std::filesystem::path& path, const AnyMatcher& matcher, std::string_view key) {
    try {
        return WriteMatcherCacheBytes(path, MatcherCacheBytes(matcher, key));
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace Halvo::Detection
