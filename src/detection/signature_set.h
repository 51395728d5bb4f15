// The signatures of the signature packs beside virus.db: whole-file hashes
// and body signatures with wildcards and offsets, built once and read-only
// afterwards (any number of threads may scan at once).
//
// Order: a hash hit comes first (the digests are asked before any pattern);
// among hashes, and among body signatures, the first in database order
// (packs in the order given, signatures in file order) wins.
//
// Hashes are kept per digest kind in tables sorted by (size, digest): a
// content's digests are computed only when some entry has its size, or some
// entry takes any size, and only of the kinds such entries have. Body
// signatures are found by their anchors (a run of exact bytes of each): the
// anchors are searched for in the same pass as virus.db's patterns (see
// VirusDatabase), and only the signatures whose anchor occurs are verified,
// in order, by the exact matcher (common/body_signature.h).
#ifndef HALVO_DETECTION_SIGNATURE_SET_H_
#define HALVO_DETECTION_SIGNATURE_SET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/signature_pack.h"

namespace Halvo::Detection {

class SignatureSet {
public:
    // Adds packs in database order, then Finish builds the matcher.
    class Builder {
    public:
        Builder();
        ~Builder();
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;
        // A sink for Common::ParsePack/ReadPackFile that adds what it reads.
        Common::PackSink Sink();
        void Add(const Common::SignaturePack& pack);
        // What was added so far; Rollback drops everything added after it
        // (a pack that failed half-way).
        struct Mark {
            std::size_t names, hashes, md5, sha1, sha256, bodies;
            bool anySize;
            std::array<bool, 3> anySizeOf;
        };
        Mark Here() const;
        void Rollback(const Mark& mark);
        std::shared_ptr<const SignatureSet> Finish();

    private:
        std::unique_ptr<SignatureSet> set_;
    };

    ~SignatureSet();
    SignatureSet(const SignatureSet&) = delete;
    SignatureSet& operator=(const SignatureSet&) = delete;

    std::size_t HashCount() const { return hashCount_; }
    std::size_t BodyCount() const { return bodies_.size(); }
    std::size_t Count() const { return hashCount_ + bodies_.size(); }

    // Whether a content of `size` bytes has its digests looked up.
    bool WantsDigests(std::uint64_t size) const;
    // The name of the first hash entry the content's digests and size match.
    std::optional<std::string_view> FindHash(std::string_view content) const;
    // The digest kinds hash entries ask of a content of `size` bytes: bit k
    // for kind k (MD5, SHA-1, SHA-256); 0 when no entry could match it.
    unsigned DigestKindsFor(std::uint64_t size) const;
    // As FindHash, from a content's digests computed already: `digests[k]`
    // of kind k, for every kind DigestKindsFor(size) names.
    std::optional<std::string_view> FindHashOf(std::uint64_t size, const std::array<std::string, 3>& digests) const;
    // The name of the first body signature that matches; `whole` false when
    // the file goes on beyond `content`. Throws Common::BodyMatchLimit.
    std::optional<std::string_view> FindBody(std::string_view content, bool whole) const;
    // The hash hit, else the body hit.
    std::optional<std::string_view> Find(std::string_view content, bool whole) const;

    // The distinct anchors of the body signatures, for a matcher that
    // searches them beside other patterns.
    const std::vector<std::string_view>& Anchors() const { return anchorViews_; }
    // As FindBody, when a search has found which of Anchors() occur in
    // `content` (their indexes, ascending): only their signatures are
    // verified.
    std::optional<std::string_view> FindBodyAmong(std::string_view content, bool whole,
                                                  const std::vector<std::uint32_t>& anchorsFound) const;

private:
    template <std::size_t N>
    struct HashEntry {
        std::uint64_t size;
        std::uint32_t name;   // index into nameStart_
        std::uint32_t order;  // database order among hashes
        std::array<std::uint8_t, N> digest;
    };
    template <std::size_t N>
    using HashTable = std::vector<HashEntry<N>>;

    SignatureSet();
    void AddHash(const Common::HashSignature& h);
    void AddBody(Common::BodySignature&& b);
    void Build();
    std::uint32_t AddName(std::string_view name);
    std::string_view Name(std::uint32_t index) const;
    template <std::size_t N>
    bool SizeIn(const HashTable<N>& table, std::uint64_t size) const;
    template <std::size_t N>
    void Lookup(const HashTable<N>& table, std::uint64_t size, std::string_view digest, std::uint32_t& best,
                std::uint32_t& name) const;

    std::string names_;                      // every name, back to back
    std::vector<std::uint32_t> nameStart_;   // name i: [start[i], start[i + 1])
    HashTable<16> md5_;
    HashTable<20> sha1_;
    HashTable<32> sha256_;
    std::size_t hashCount_ = 0;
    bool anySize_ = false;  // some hash takes any size
    std::array<bool, 3> anySizeOf_{};  // the same, per kind (MD5, SHA-1, SHA-256)

    std::vector<Common::BodySignature> bodies_;
    std::vector<std::string> anchors_;  // of each body, in order
    // The distinct anchors (views into anchors_), and the bodies of each:
    // distinct anchor k is that of bodies [anchorBodies_[anchorBodyStart_[k]], ...
    // anchorBodies_[anchorBodyStart_[k + 1] - 1]], ascending.
    std::vector<std::string_view> anchorViews_;
    std::vector<std::uint32_t> anchorBodyStart_;
    std::vector<std::uint32_t> anchorBodies_;
    // Bodies by the first two bytes of their anchor: [start[k], start[k + 1]).
    std::vector<std::uint32_t> bucketStart_;
    std::vector<std::uint32_t> bucketBodies_;
    // Positions worth probing: bits by a hash of the first four bytes of
    // each anchor of four bytes or more, and by the two bytes of each shorter
    // one.
    std::vector<std::uint64_t> wideFilter_;   // kWideFilterBits bits
    std::vector<std::uint64_t> shortFilter_;  // 65536 bits
};

// The signature packs (files ending in ".hsp") of a folder, read in name
// order into one set.
struct PackFolderLoad {
    std::shared_ptr<const SignatureSet> set;  // null when no pack could be used
    std::vector<std::string> loaded;          // "PATH (N hashes, M body signatures, version X.Y.Z)"
    std::vector<std::string> refused;         // "PATH: reason"; such a pack adds nothing
};
// `folder` is an engine path. A missing folder holds no packs. `check`, when
// given, is asked about each pack by its file name before it is read: a
// problem it returns refuses the pack.
PackFolderLoad LoadSignaturePacks(
    std::u16string_view folder,
    const std::function<std::optional<std::string>(std::u16string_view name)>& check = {});

}  // namespace Halvo::Detection

#endif  // HALVO_DETECTION_SIGNATURE_SET_H_
