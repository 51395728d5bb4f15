/*
 * Gathers file digests and body patterns from signature packs into one set and tells which
 * signature's name a content matches. The Builder appends entries in arrival order, can go back to
 * an earlier mark, and hands over the set once Finish has sorted the digest tables and indexed the
 * anchors by their bytes. Lookups rely on that sorting and indexing, so none may run before it.
 * Find tries the digests of a whole content first, then the bodies; in both, the entry added
 * earliest wins. LoadSignaturePacks drives the Builder over a folder, pack by pack.
 */
#include "detection/signature_set.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "common/signature_file.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Detection {

using Common::BodySignature;
using Common::HashSignature;
using Platform::DigestKind;

namespace {

// Shifting a 32-bit product right by 12 leaves 20 bits, so a WideHash result always lies within
// the filter that Build sizes from this same constant.
constexpr unsigned kWideFilterShift = 12;  // 2^20 bits, 128 KiB

// Copies through memcpy because `p` may stand at any alignment; four bytes must be readable there.
// The value depends on the machine's byte order, which does no harm as filter and probe both load
// this way.
std::uint32_t Load32(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint32_t WideHash(std::uint32_t v) { return (v * 0x9E3779B1u) >> kWideFilterShift; }

// The upper bits of `i` pick the word and the low six the bit: 130 is bit 2 of word 2. The caller
// keeps `i` within the filter.
bool TestBit(const std::vector<std::uint64_t>& bits, std::uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void SetBit(std::vector<std::uint64_t>& bits, std::uint32_t i) { bits[i >> 6] |= std::uint64_t{1} << (i & 63); }

// Must order entries as the sort in Build does, size first and then digest bytes, or the binary
// search in Lookup misses entries.
template <std::size_t N>
bool Less(std::uint64_t size, const std::uint8_t* digest, std::uint64_t otherSize, const std::uint8_t* other) {
    if (size != otherSize) return size < otherSize;
    return std::memcmp(digest, other, N) < 0;
}

}  // namespace

// The leading 0 lets name i span nameStart_[i] to nameStart_[i + 1] without a special case for the
// first, and gives Rollback a last element even when no name is left.
SignatureSet::SignatureSet() { nameStart_.push_back(0); }
SignatureSet::~SignatureSet() = default;

SignatureSet::Builder::Builder() : set_(new SignatureSet()) {}
SignatureSet::Builder::~Builder() = default;

// The callbacks hold a plain pointer to the set, so the sink must not be used once the set is
// gone, nor after Finish, when new entries would miss the index.
Common::PackSink SignatureSet::Builder::Sink() {
    Common::PackSink sink;
    SignatureSet* set = set_.get();
    sink.onStart = [set](std::uint32_t, std::uint32_t hashes, std::uint32_t bodies) {
        set->nameStart_.reserve(set->nameStart_.size() + hashes + bodies);
        set->bodies_.reserve(set->bodies_.size() + bodies);
    };
    sink.onHash = [set](const HashSignature& h) { set->AddHash(h); };
    sink.onBody = [set](BodySignature&& b) { set->AddBody(std::move(b)); };
    return sink;
}

// Each body is copied because AddBody takes its argument over, while the pack stays the caller's.
void SignatureSet::Builder::Add(const Common::SignaturePack& pack) {
    for (const HashSignature& h : pack.hashes) set_->AddHash(h);
    for (const BodySignature& b : pack.bodies) set_->AddBody(BodySignature(b));
}

// Entries are only appended before Build, so the lengths are enough to return to this state. The
// any-size flags are copied whole, since a length cannot tell which entry set them.
SignatureSet::Builder::Mark SignatureSet::Builder::Here() const {
    const SignatureSet& s = *set_;
    return Mark{s.nameStart_.size(), s.hashCount_, s.md5_.size(), s.sha1_.size(), s.sha256_.size(), s.bodies_.size(),
                s.anySize_, s.anySizeOf_};
}

// Valid only for a mark of this builder and before Finish, whose sorting would mix old and new
// entries.
void SignatureSet::Builder::Rollback(const Mark& mark) {
    SignatureSet& s = *set_;
    s.nameStart_.resize(mark.names);
    // nameStart_ has to be cut first, as its new last value is the length to keep: with starts 0,
    // 2, 5 and a mark of 2, the starts become 0, 2 and the names two bytes.
    s.names_.resize(s.nameStart_.back());
    s.hashCount_ = mark.hashes;
    s.md5_.resize(mark.md5);
    s.sha1_.resize(mark.sha1);
    s.sha256_.resize(mark.sha256);
    s.bodies_.resize(mark.bodies);
    // Cut to the bodies' count, which also removes an anchor whose body was never stored because
    // an exception came between the two pushes in AddBody.
    s.anchors_.resize(mark.bodies);
    s.anySize_ = mark.anySize;
    s.anySizeOf_ = mark.anySizeOf;
}

// Ends the builder: its set is moved out, so no other method may be called on it afterwards.
std::shared_ptr<const SignatureSet> SignatureSet::Builder::Finish() {
    set_->Build();
    return std::shared_ptr<const SignatureSet>(std::move(set_));
}

// The new name's index is two less than the number of starts: the first name makes the starts 0
// and its length, hence index 0.
std::uint32_t SignatureSet::AddName(std::string_view name) {
    names_.append(name);
    nameStart_.push_back(static_cast<std::uint32_t>(names_.size()));
    return static_cast<std::uint32_t>(nameStart_.size() - 2);
}

std::string_view SignatureSet::Name(std::uint32_t index) const {
    return std::string_view(names_).substr(nameStart_[index], nameStart_[index + 1] - nameStart_[index]);
}

void SignatureSet::AddHash(const HashSignature& h) {
    // Name offsets are 32 bits wide; testing before anything is changed leaves the set as it was
    // when this throws.
    if (names_.size() + h.name.size() > UINT32_MAX) throw std::length_error("too many signature names");
    // One numbering runs through all three digest kinds, so Lookup can tell which of two hits in
    // different tables was added first.
    const std::uint32_t order = static_cast<std::uint32_t>(hashCount_++);
    const std::uint32_t name = AddName(h.name);
    if (h.size == Common::kAnySize) {
        anySize_ = true;
        // Places 0, 1 and 2 stand for MD5, SHA-1 and SHA-256, the order used by DigestKindsFor and
        // FindHashOf too.
        anySizeOf_[h.kind == DigestKind::Md5 ? 0 : h.kind == DigestKind::Sha1 ? 1 : 2] = true;
    }
    const auto fill = [&](auto& table) {
        auto& e = table.emplace_back();
        e.size = h.size;
        e.name = name;
        e.order = order;
        std::memcpy(e.digest.data(), h.digest.data(), e.digest.size());
    };
    switch (h.kind) {
        case DigestKind::Md5: fill(md5_); break;
        case DigestKind::Sha1: fill(sha1_); break;
        case DigestKind::Sha256: fill(sha256_); break;
    }
}

void SignatureSet::AddBody(BodySignature&& b) {
    // The anchor is taken before the body is moved from. anchors_[i] belongs to bodies_[i], which
    // every index built later relies on.
    anchors_.push_back(b.pattern.Anchor());
    bodies_.push_back(std::move(b));
}

// Runs once, after the last entry. The anchor map is keyed by views into anchors_, so that list
// must not change while the map is in use.
void SignatureSet::Build() {
    const auto sort = [](auto& table) {
        using Entry = typename std::decay_t<decltype(table)>::value_type;
        std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) {
            if (a.size != b.size) return a.size < b.size;
            const int c = std::memcmp(a.digest.data(), b.digest.data(), a.digest.size());
            return c != 0 ? c < 0 : a.order < b.order;
        });
        table.shrink_to_fit();
    };
    sort(md5_);
    sort(sha1_);
    sort(sha256_);
    if (bodies_.empty()) return;

    // The distinct anchors in order of first use, each with its bodies.
    std::unordered_map<std::string_view, std::uint32_t> index;
    index.reserve(anchors_.size());
    std::vector<std::uint32_t> distinctOf(anchors_.size());
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
        const auto [it, added] = index.emplace(anchors_[i], static_cast<std::uint32_t>(anchorViews_.size()));
        if (added) anchorViews_.push_back(anchors_[i]);
        distinctOf[i] = it->second;
    }
    // A counting sort: counts go one place up, and running sums turn them into starts. Bodies with
    // anchors 0, 1, 0 give counts 0, 2, 1, then starts 0, 2, 3, and the list 0, 2, 1.
    anchorBodyStart_.assign(anchorViews_.size() + 1, 0);
    for (const std::uint32_t k : distinctOf) ++anchorBodyStart_[k + 1];
    for (std::size_t k = 1; k < anchorBodyStart_.size(); ++k) anchorBodyStart_[k] += anchorBodyStart_[k - 1];
    anchorBodies_.resize(anchors_.size());
    {
        // A working copy of the starts, advanced as slots fill, so that the starts themselves
        // survive. Going through the bodies in order keeps each anchor's list ascending.
        std::vector<std::uint32_t> next(anchorBodyStart_.begin(), anchorBodyStart_.end() - 1);
        for (std::size_t i = 0; i < anchors_.size(); ++i)
            anchorBodies_[next[distinctOf[i]]++] = static_cast<std::uint32_t>(i);
    }

    // Every anchor is at least two bytes long.
    bucketStart_.assign(65537, 0);
    // The first two bytes as one number, high byte first: "MZ" gives 0x4D5A. The casts keep bytes
    // above 127 from turning negative, and FindBody must form its key the same way.
    const auto bucketOf = [](std::string_view a) {
        return (static_cast<std::size_t>(static_cast<unsigned char>(a[0])) << 8) | static_cast<unsigned char>(a[1]);
    };
    for (const std::string& a : anchors_) ++bucketStart_[bucketOf(a) + 1];
    for (std::size_t k = 1; k < bucketStart_.size(); ++k) bucketStart_[k] += bucketStart_[k - 1];
    bucketBodies_.resize(anchors_.size());
    std::vector<std::uint32_t> next(bucketStart_.begin(), bucketStart_.end() - 1);
    for (std::size_t i = 0; i < anchors_.size(); ++i)
        bucketBodies_[next[bucketOf(anchors_[i])]++] = static_cast<std::uint32_t>(i);
    wideFilter_.assign((std::size_t{1} << (32 - kWideFilterShift)) / 64, 0);
    shortFilter_.assign(65536 / 64, 0);
    for (const std::string& a : anchors_) {
        // Anchors of four bytes or more are filtered by a hash of their first four, shorter ones
        // by their exact first two. Each anchor sets a bit in one filter only, so a position may
        // be skipped only when both say no.
        if (a.size() >= 4)
            SetBit(wideFilter_, WideHash(Load32(reinterpret_cast<const unsigned char*>(a.data()))));
        else
            SetBit(shortFilter_, static_cast<std::uint32_t>(bucketOf(a)));
    }
}

// Searching by size alone works because size is the first sort key.
template <std::size_t N>
bool SignatureSet::SizeIn(const HashTable<N>& table, std::uint64_t size) const {
    const auto it = std::lower_bound(table.begin(), table.end(), size,
                                     [](const HashEntry<N>& e, std::uint64_t s) { return e.size < s; });
    return it != table.end() && it->size == size;
}

bool SignatureSet::WantsDigests(std::uint64_t size) const {
    return anySize_ || SizeIn(md5_, size) || SizeIn(sha1_, size) || SizeIn(sha256_, size);
}

// Looks for the digest under the content's own size and under the any-size mark. `best` and `name`
// carry over from table to table: a SHA-256 hit of order 3 replaces an MD5 hit of order 7. A
// digest of the wrong length finds nothing.
template <std::size_t N>
void SignatureSet::Lookup(const HashTable<N>& table, std::uint64_t size, std::string_view digest,
                          std::uint32_t& best, std::uint32_t& name) const {
    if (digest.size() != N) return;
    const auto* d = reinterpret_cast<const std::uint8_t*>(digest.data());
    for (const std::uint64_t s : {size, Common::kAnySize}) {
        auto it = std::lower_bound(table.begin(), table.end(), s, [d](const HashEntry<N>& e, std::uint64_t sz) {
            return Less<N>(e.size, e.digest.data(), sz, d);
        });
        // Equal entries are sorted by order: the first is the earliest.
        if (it != table.end() && it->size == s && std::memcmp(it->digest.data(), d, N) == 0 && it->order < best) {
            best = it->order;
            name = it->name;
        }
    }
}

// Bit k stands for digest kind k. A kind is left out when no entry could match at this size, which
// spares FindHash from computing it.
unsigned SignatureSet::DigestKindsFor(std::uint64_t size) const {
    unsigned kinds = 0;
    if (!md5_.empty() && (anySizeOf_[0] || SizeIn(md5_, size))) kinds |= 1;
    if (!sha1_.empty() && (anySizeOf_[1] || SizeIn(sha1_, size))) kinds |= 2;
    if (!sha256_.empty() && (anySizeOf_[2] || SizeIn(sha256_, size))) kinds |= 4;
    return kinds;
}

// Expects the raw digests in the order MD5, SHA-1, SHA-256. One that DigestKindsFor does not ask
// for is not read and may be empty.
std::optional<std::string_view> SignatureSet::FindHashOf(std::uint64_t size,
                                                        const std::array<std::string, 3>& digests) const {
    const unsigned kinds = DigestKindsFor(size);
    std::uint32_t best = UINT32_MAX;
    std::uint32_t name = 0;
    if (kinds & 1) Lookup(md5_, size, digests[0], best, name);
    if (kinds & 2) Lookup(sha1_, size, digests[1], best, name);
    if (kinds & 4) Lookup(sha256_, size, digests[2], best, name);
    if (best == UINT32_MAX) return std::nullopt;
    return Name(name);
}

std::optional<std::string_view> SignatureSet::FindHash(std::string_view content) const {
    const std::uint64_t size = content.size();
    // Only the digests some entry of this size (or of any size) asks for.
    const unsigned kinds = DigestKindsFor(size);
    if (kinds == 0) return std::nullopt;
    std::array<std::string, 3> digests;
    static constexpr DigestKind kKinds[] = {DigestKind::Md5, DigestKind::Sha1, DigestKind::Sha256};
    for (unsigned k = 0; k < 3; ++k)
        if (kinds & (1u << k)) digests[k] = Platform::DigestOf(kKinds[k], content);
    return FindHashOf(size, digests);
}

// Works in two passes: the first marks the bodies whose anchor occurs anywhere, the second checks
// only those in full. The second goes by body index, so the earliest added match is returned, not
// the one that stands first in the content.
std::optional<std::string_view> SignatureSet::FindBody(std::string_view content, bool whole) const {
    if (bodies_.empty() || content.size() < 2) return std::nullopt;
    // The bodies whose anchor occurs.
    std::vector<bool> seen(bodies_.size(), false);
    // Counts the bodies not yet marked; at 0 the rest of the content cannot add a candidate and
    // the pass stops.
    std::size_t left = bodies_.size();
    const auto* data = reinterpret_cast<const unsigned char*>(content.data());
    const std::size_t size = content.size();
    for (std::size_t p = 0; p + 1 < size && left != 0; ++p) {
        // With fewer than four bytes left, the wide filter is not asked: no anchor of that length
        // fits there, and Load32 would read past the end.
        const std::size_t k = (static_cast<std::size_t>(data[p]) << 8) | data[p + 1];
        // Most positions start no anchor: two bit tests tell.
        if (!TestBit(shortFilter_, static_cast<std::uint32_t>(k)) &&
            (p + 4 > size || !TestBit(wideFilter_, WideHash(Load32(data + p)))))
            continue;
        for (std::uint32_t i = bucketStart_[k]; i < bucketStart_[k + 1]; ++i) {
            const std::uint32_t body = bucketBodies_[i];
            if (seen[body]) continue;
            const std::string& a = anchors_[body];
            // The filters and the bucket only narrow the choice, so the whole anchor is compared,
            // after making sure that it fits in the rest of the content.
            if (p + a.size() <= content.size() && std::memcmp(data + p, a.data(), a.size()) == 0) {
                seen[body] = true;
                --left;
            }
        }
    }
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
        if (!seen[i]) continue;
        const BodySignature& b = bodies_[i];
        if (Common::BodyMatches(b.pattern, b.offset, b.target, content, whole)) return std::string_view(b.name);
    }
    return std::nullopt;
}

// The second pass of FindBody for a caller that has already found the anchors, given by their
// numbers in the order of first use that Build assigns.
std::optional<std::string_view> SignatureSet::FindBodyAmong(std::string_view content, bool whole,
                                                           const std::vector<std::uint32_t>& anchorsFound) const {
    std::vector<std::uint32_t> candidates;
    for (const std::uint32_t k : anchorsFound) {
        if (k + 1 >= anchorBodyStart_.size()) continue;
        candidates.insert(candidates.end(), anchorBodies_.begin() + anchorBodyStart_[k],
                          anchorBodies_.begin() + anchorBodyStart_[k + 1]);
    }
    // Back in body order, so the earliest added match wins whatever order the anchors were found
    // in. An anchor listed twice merely has its bodies tested twice.
    std::sort(candidates.begin(), candidates.end());
    for (const std::uint32_t i : candidates) {
        const BodySignature& b = bodies_[i];
        if (Common::BodyMatches(b.pattern, b.offset, b.target, content, whole)) return std::string_view(b.name);
    }
    return std::nullopt;
}

// Digests are tried only on a whole content, as those of a part say nothing about the file. A
// digest hit spares the body search.
std::optional<std::string_view> SignatureSet::Find(std::string_view content, bool whole) const {
    if (whole)
        if (auto hit = FindHash(content)) return hit;
    return FindBody(content, whole);
}

PackFolderLoad LoadSignaturePacks(std::u16string_view folder,
                                  const std::function<std::optional<std::string>(std::u16string_view)>& check) {
    PackFolderLoad out;
    const auto native = Platform::ToNative(folder);
    if (!native) return out;
    std::vector<std::u16string> files;  // names
    std::error_code ec;
    // The error-code overloads end the loop on a listing failure instead of throwing; names
    // gathered up to then are still loaded.
    for (std::filesystem::directory_iterator it(*native, ec), end; !ec && it != end; it.increment(ec)) {
        const std::u16string name = it->path().filename().u16string();
        std::u16string lower;
        // Only ASCII letters are folded, so "Base.HSP" is taken; the length test below leaves out
        // a file named just ".hsp".
        for (char16_t c : name) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
        if (lower.size() > 4 && lower.ends_with(u".hsp")) files.push_back(name);
    }
    // A folder that does not exist counts as one without packs, not as a refusal.
    if (ec && ec != std::errc::no_such_file_or_directory)
        out.refused.push_back(Platform::Utf16UnitsToUtf8(folder) + ": cannot be listed (" + ec.message() + ")");
    // Directory order is unspecified, and the earliest added entry wins a lookup, so sorting keeps
    // the answers the same from run to run.
    std::sort(files.begin(), files.end());
    if (files.empty()) return out;

    SignatureSet::Builder builder;
    const Common::PackSink sink = builder.Sink();
    std::size_t used = 0;
    const bool windowsStyle = folder.find(u'\\') != std::u16string_view::npos;
    for (const std::u16string& file : files) {
        const std::u16string path = std::u16string(folder) + (windowsStyle ? u"\\" : u"/") + file;
        if (check)
            if (auto problem = check(file)) {
                out.refused.push_back(Platform::Utf16UnitsToUtf8(path) + ": " + *problem);
                continue;
            }
        // Taken before the file is read, because entries reach the set during reading and a
        // failure may come after some of them.
        const auto mark = builder.Here();
        std::uint32_t version = 0;
        Common::PackSink counting = sink;
        // Replaces only the start callback, to note the version, and passes the call on so that
        // the set still reserves its space.
        counting.onStart = [&](std::uint32_t v, std::uint32_t h, std::uint32_t b) {
            version = v;
            sink.onStart(v, h, b);
        };
        std::string error;
        bool ok = false;
        // An exception, such as the one AddHash throws when names outgrow their offsets, refuses
        // this pack alone; `ok` stays false and the loop goes on.
        try {
            ok = Common::ReadPackFile(path, counting, error);
        } catch (const std::exception& e) {
            error = Platform::Utf16UnitsToUtf8(path) + ": cannot be loaded (" + e.what() + ")";
        }
        if (!ok) {
            // Removes what the failed pack had added; packs loaded before it stay.
            builder.Rollback(mark);
            out.refused.push_back(std::move(error));
            continue;
        }
        // The set's totals less those of the mark are this pack's own: 120 hashes now and 100
        // before make 20.
        const auto now = builder.Here();
        ++used;
        out.loaded.push_back(Platform::Utf16UnitsToUtf8(path) + " (" + std::to_string(now.hashes - mark.hashes) +
                             " hashes, " + std::to_string(now.bodies - mark.bodies) + " body signatures, version " +
                             Common::VersionText(version) + ")");
    }
    // Counts packs, not entries, so a pack that loads without any entry still yields a set.
    if (used == 0) return out;
    out.set = builder.Finish();
    return out;
}

}  // namespace Halvo::Detection
