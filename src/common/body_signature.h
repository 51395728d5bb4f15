// Body signatures with wildcards: a hex pattern that may hold masked bytes,
// gaps and alternatives, searched from an offset, and its exact matcher.
//
// Pattern text (hex digits case-blind):
//   4d5a      exact bytes          ??        any byte
//   4?  ?d    high / low nibble    *         any number of bytes (0 or more)
//   {n}       exactly n bytes      {n-m}     n to m bytes
//   {-n}      0 to n bytes         {n-}      n or more bytes
//   (aa|bbcc) one of the branches (of any lengths; branches hold bytes,
//             nibbles and ??)
//   !(aa|bb)  any bytes as long as the branches (all of one length) that
//             equal none of them
// Gaps in a row add up. A pattern neither starts nor ends with a gap without
// end ('*', '{n-}') and holds two exact bytes in a row somewhere outside
// '( )' (its anchor, the literal the engine searches for first).
//
// Offset text: "*" anywhere; "n" the match starts at byte n; "n,m" it starts
// at byte n to n+m; "EOF-n" it starts n bytes before the end; "EOF-n,m" it
// starts at size-n to size-n+m. An end-relative offset beyond the start of
// the content matches nothing.
//
// Target types: 0 any file, 1 PE files only ("MZ" at 0 and "PE\0\0" where
// the 32-bit value at 0x3C points).
#ifndef HALVO_COMMON_BODY_SIGNATURE_H_
#define HALVO_COMMON_BODY_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Common {

// A byte compared under a mask: 0xFF exact, 0xF0 high nibble, 0x0F low
// nibble, 0x00 any byte.
struct PatternByte {
    std::uint8_t value = 0;
    std::uint8_t mask = 0xFF;
};

struct PatternToken {
    enum class Kind : std::uint8_t { Bytes, Gap, Choice, NotChoice };
    static constexpr std::uint64_t kUnbounded = UINT64_MAX;

    Kind kind = Kind::Bytes;
    std::vector<PatternByte> bytes;                  // Bytes
    std::uint64_t gapMin = 0;                        // Gap
    std::uint64_t gapMax = 0;                        // Gap; kUnbounded for "any more"
    std::vector<std::vector<PatternByte>> branches;  // Choice, NotChoice
};

struct BodyPattern {
    std::vector<PatternToken> tokens;  // no two Bytes or two Gap tokens in a row
    // The anchor: `anchorLength` exact bytes at `anchorAt` in the Bytes token
    // `anchorToken`; what precedes it is `prefixMin` to `prefixMax` bytes
    // long (kUnbounded when a gap without end comes before it).
    std::size_t anchorToken = 0;
    std::size_t anchorAt = 0;
    std::size_t anchorLength = 0;
    std::uint64_t prefixMin = 0;
    std::uint64_t prefixMax = 0;
    std::uint64_t minLength = 0;  // the shortest content it can match

    // The anchor's bytes.
    std::string Anchor() const;
    bool HasGaps() const;
};

struct BodyOffset {
    enum class From : std::uint8_t { Anywhere, Start, End };
    From from = From::Anywhere;
    std::uint32_t at = 0;     // Start: n; End: n of EOF-n
    std::uint32_t shift = 0;  // the start may lie up to this much later
};

enum class TargetType : std::uint8_t { Any = 0, Pe = 1 };

// The longest pattern text taken, in characters.
inline constexpr std::size_t kMaxPatternText = 64 * 1024;
// The largest number in a gap or an offset.
inline constexpr std::uint64_t kMaxPatternNumber = 0xFFFFFFFFu;

// False with `why` saying what is wrong (and where, by character position).
bool ParseBodyPattern(std::string_view text, BodyPattern& out, std::string& why);
bool ParseBodyOffset(std::string_view text, BodyOffset& out, std::string& why);
// "0" or "1"; anything else is refused with `why`.
bool ParseTargetType(std::string_view text, TargetType& out, std::string& why);

// Whether `content` is a PE file as target type 1 asks.
bool IsPeContent(std::string_view content);

// A match needs more bookkeeping than the matcher allows itself (an
// attacker's content can make the set of live positions huge): the content
// is then not known to be clean.
struct BodyMatchLimit : std::runtime_error {
    BodyMatchLimit() : std::runtime_error("a wildcard signature needs more work than allowed on this content") {}
};

// Whether a signature matches `content`, the content examined;
// `contentIsWhole` is false when the file goes on beyond it (no end-relative
// offset can then match). `anchorHits`, when given, holds every position of
// the anchor in `content` in ascending order; else they are searched for.
// Throws BodyMatchLimit.
bool BodyMatches(const BodyPattern& pattern, const BodyOffset& offset, TargetType target,
                 std::string_view content, bool contentIsWhole = true,
                 const std::vector<std::uint64_t>* anchorHits = nullptr);
// The smallest position at which a match starts (slower; for tools).
std::optional<std::uint64_t> FirstBodyMatch(const BodyPattern& pattern, const BodyOffset& offset,
                                            TargetType target, std::string_view content,
                                            bool contentIsWhole = true);

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_BODY_SIGNATURE_H_
