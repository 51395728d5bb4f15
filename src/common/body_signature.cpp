/*
 * Parses hex byte patterns, offsets and target types from text and tests content against them.
 * ParseBodyPattern builds a list of tokens, picks one run of exact bytes as the anchor and works
 * out how far from the start of a match it can lie. Starts turns the places of that anchor, the
 * offset and the target type into candidate starts, and Run carries this whole set of positions
 * through the tokens in order. BodyMatches gives the yes or no, FirstBodyMatch the lowest start.
 * Matching relies on what a successful parse ensures, such as branches that are not empty, and
 * ends with BodyMatchLimit when the set grows too large.
 */
#include "common/body_signature.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Halvo::Common {
namespace {

using Kind = PatternToken::Kind;
constexpr std::uint64_t kUnbounded = PatternToken::kUnbounded;
// Live position spans a match may hold at once (16 bytes each).
constexpr std::size_t kMaxSpans = std::size_t{1} << 22;
// The longest anchor searched for.
constexpr std::size_t kMaxAnchor = 16;

// Gives -1 for anything but a hex digit, '?' included, so callers test for the wildcard
// themselves.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Positions are counted from 0 in the code and from 1 in messages.
std::string Where(std::size_t i) { return " at character " + std::to_string(i + 1); }

// Spaces, control characters and bytes above 0x7E come out as hex, which keeps messages printable.
// The cast to unsigned char keeps the table index from going negative where char is signed.
std::string Shown(char c) {
    if (c >= 0x21 && c <= 0x7E) return std::string("'") + c + "'";
    static const char* digits = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + digits[u >> 4] + digits[u & 0xF];
}

// Saturating sum: once a length is kUnbounded it stays so, and a sum that would wrap becomes
// kUnbounded instead of a small number.
std::uint64_t Add(std::uint64_t a, std::uint64_t b) {
    return (a == kUnbounded || b == kUnbounded || a > kUnbounded - b) ? kUnbounded : a + b;
}

// A decimal number of at most kMaxPatternNumber.
bool ParseNumber(std::string_view text, std::uint64_t& out) {
    // Ten digits stay below 10^10, so the 64-bit sum below cannot overflow before the range check.
    // On failure out keeps its old value.
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > kMaxPatternNumber) return false;
    out = v;
    return true;
}

// One byte position of two characters: hex digits or '?'.
bool ParsePair(std::string_view text, std::size_t i, PatternByte& out, std::string& why) {
    // Checked before the second character is read, so a pattern that ends in half a byte is never
    // read past its end.
    if (i + 1 >= text.size()) {
        why = "a lone hex digit" + Where(i) + " (bytes are two digits)";
        return false;
    }
    const char a = text[i];
    const char b = text[i + 1];
    const int ha = HexValue(a);
    const int hb = HexValue(b);
    if ((ha < 0 && a != '?') || (hb < 0 && b != '?')) {
        why = "not a hex digit or '?': " + Shown(ha < 0 && a != '?' ? a : b) + Where(ha < 0 && a != '?' ? i : i + 1);
        return false;
    }
    // A '?' digit leaves zeros in both value and mask: "4?" gives value 0x40 and mask 0xF0.
    // BytesAt needs value to have no bits outside mask, or its comparison could never succeed.
    out.value = static_cast<std::uint8_t>((ha < 0 ? 0 : ha << 4) | (hb < 0 ? 0 : hb));
    out.mask = static_cast<std::uint8_t>((ha < 0 ? 0 : 0xF0) | (hb < 0 ? 0 : 0x0F));
    return true;
}

// Fewest bytes the token can take up, with a choice counted by its shortest branch: (41|4243)
// gives 1 here and 2 from TokenMax. The sums over these bound where the anchor can lie.
std::uint64_t TokenMin(const PatternToken& t) {
    switch (t.kind) {
        case Kind::Bytes: return t.bytes.size();
        case Kind::Gap: return t.gapMin;
        case Kind::Choice:
        case Kind::NotChoice: {
            std::uint64_t m = kUnbounded;
            for (const auto& b : t.branches) m = std::min<std::uint64_t>(m, b.size());
            return m;
        }
    }
    return 0;
}

// Most bytes the token can take up; kUnbounded for a gap without end, which Add then carries
// through the whole sum.
std::uint64_t TokenMax(const PatternToken& t) {
    switch (t.kind) {
        case Kind::Bytes: return t.bytes.size();
        case Kind::Gap: return t.gapMax;
        case Kind::Choice:
        case Kind::NotChoice: {
            std::uint64_t m = 0;
            for (const auto& b : t.branches) m = std::max<std::uint64_t>(m, b.size());
            return m;
        }
    }
    return 0;
}

// Scores a run of exact bytes as an anchor: longer is better, bytes that
// fill much of many files (0x00, 0xFF) count less.
int AnchorScore(const std::vector<PatternByte>& bytes, std::size_t at, std::size_t length) {
    int score = 0;
    for (std::size_t i = at; i < at + length; ++i) {
        const std::uint8_t v = bytes[i].value;
        // Sixteen 0x00 bytes score 16, no more than four ordinary bytes do.
        score += (v == 0x00 || v == 0xFF) ? 1 : 4;
    }
    return score;
}

// Looks only at Bytes tokens, because a byte inside a choice need not be present in a match.
// Returns false when no two exact bytes stand in a row, and the anchor fields are then left unset.
bool ChooseAnchor(BodyPattern& p) {
    int best = -1;
    for (std::size_t t = 0; t < p.tokens.size(); ++t) {
        const PatternToken& token = p.tokens[t];
        if (token.kind != Kind::Bytes) continue;
        const auto& bytes = token.bytes;
        for (std::size_t i = 0; i < bytes.size();) {
            if (bytes[i].mask != 0xFF) {
                ++i;
                continue;
            }
            // i..j-1 becomes the longest stretch of fully fixed bytes; a byte with a wildcard
            // digit ends it, since the anchor is searched for literally.
            std::size_t j = i;
            while (j < bytes.size() && bytes[j].mask == 0xFF) ++j;
            const std::size_t run = j - i;
            if (run >= 2) {
                // A run longer than kMaxAnchor is tried at each place a full window fits: 20 exact
                // bytes give five windows of 16.
                const std::size_t length = std::min(run, kMaxAnchor);
                // The best window of the run.
                for (std::size_t at = i; at + length <= j; ++at) {
                    const int score = AnchorScore(bytes, at, length);
                    // Strictly greater, so of equal scores the earliest window wins.
                    if (score > best) {
                        best = score;
                        p.anchorToken = t;
                        p.anchorAt = at;
                        p.anchorLength = length;
                    }
                }
            }
            i = j;
        }
    }
    return best >= 0;
}

}  // namespace

// Valid only after a successful parse. The chosen bytes all have mask 0xFF, so their values are
// the literal text to search for.
std::string BodyPattern::Anchor() const {
    std::string out;
    const auto& bytes = tokens[anchorToken].bytes;
    for (std::size_t i = anchorAt; i < anchorAt + anchorLength; ++i) out.push_back(static_cast<char>(bytes[i].value));
    return out;
}

// Also true for choices and for wildcard digits. False means that the pattern is one fixed byte
// string, as the parser joins neighbouring bytes into a single token.
bool BodyPattern::HasGaps() const {
    for (const PatternToken& t : tokens)
        if (t.kind != Kind::Bytes) return true;
    for (const PatternToken& t : tokens)
        for (const PatternByte& b : t.bytes)
            if (b.mask != 0xFF) return true;
    return false;
}

// Reads the text once from left to right, then derives the anchor and the lengths. On failure why
// holds the reason, and out may be partly filled and must not be used for matching.
bool ParseBodyPattern(std::string_view text, BodyPattern& out, std::string& why) {
    out = BodyPattern{};
    if (text.empty()) {
        why = "empty pattern";
        return false;
    }
    if (text.size() > kMaxPatternText) {
        why = "pattern longer than " + std::to_string(kMaxPatternText) + " characters";
        return false;
    }
    auto& tokens = out.tokens;
    // Bytes extend the last Bytes token where they can, so one token holds the whole stretch and
    // an anchor may use all of it.
    const auto addByte = [&](PatternByte b) {
        if (tokens.empty() || tokens.back().kind != Kind::Bytes) tokens.push_back(PatternToken{});
        tokens.back().bytes.push_back(b);
    };
    // Gaps in a row add up; one of no bytes is none. A pattern may start
    // or end with a gap of bounded length, never with an unbounded one.
    const auto addGap = [&](std::uint64_t lo, std::uint64_t hi, std::size_t at) {
        // Dropping an empty gap lets the bytes on both sides join: "41{0}42" becomes one token of
        // two bytes, which can serve as the anchor.
        if (hi == 0) return true;
        if (tokens.empty() && hi == kUnbounded) {
            why = "a pattern cannot start with a gap without end ('*' or '{n-}')" + Where(at);
            return false;
        }
        // Both bounds add up, so "{2-4}{1}" becomes a gap of 3 to 5 bytes.
        if (!tokens.empty() && tokens.back().kind == Kind::Gap) {
            tokens.back().gapMin = Add(tokens.back().gapMin, lo);
            tokens.back().gapMax = Add(tokens.back().gapMax, hi);
            return true;
        }
        PatternToken t;
        t.kind = Kind::Gap;
        t.gapMin = lo;
        t.gapMax = hi;
        tokens.push_back(std::move(t));
        return true;
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (HexValue(c) >= 0 || c == '?') {
            PatternByte b;
            if (!ParsePair(text, i, b, why)) return false;
            addByte(b);
            i += 2;
        } else if (c == '*') {
            if (!addGap(0, kUnbounded, i)) return false;
            ++i;
        } else if (c == '{') {
            const std::size_t close = text.find('}', i);
            if (close == std::string_view::npos) {
                why = "'{' without '}'" + Where(i);
                return false;
            }
            const std::string_view inside = text.substr(i + 1, close - i - 1);
            // Without a dash both bounds are the same number. With one, a missing lower bound
            // means 0 and a missing upper bound means kUnbounded; "{-}" has neither and leaves ok
            // false.
            const std::size_t dash = inside.find('-');
            std::uint64_t lo = 0;
            std::uint64_t hi = 0;
            bool ok = false;
            if (dash == std::string_view::npos) {
                ok = ParseNumber(inside, lo);
                hi = lo;
            } else {
                const std::string_view a = inside.substr(0, dash);
                const std::string_view b = inside.substr(dash + 1);
                if (a.empty() && !b.empty()) ok = ParseNumber(b, hi);
                else if (!a.empty() && b.empty()) ok = ParseNumber(a, lo), hi = kUnbounded;
                else if (!a.empty()) ok = ParseNumber(a, lo) && ParseNumber(b, hi) && lo <= hi;
            }
            if (!ok) {
                why = "bad gap '{" + std::string(inside) + "}'" + Where(i) +
                      " (expected {n}, {n-m} with n <= m, {-n} or {n-}, numbers up to " +
                      std::to_string(kMaxPatternNumber) + ")";
                return false;
            }
            if (!addGap(lo, hi, i)) return false;
            i = close + 1;
        } else if (c == '(' || (c == '!' && i + 1 < text.size() && text[i + 1] == '(')) {
            const bool negated = c == '!';
            const std::size_t open = negated ? i + 1 : i;
            PatternToken t;
            t.kind = negated ? Kind::NotChoice : Kind::Choice;
            // The first branch exists before any byte is read, so back() below is always valid;
            // each '|' opens the next one.
            t.branches.emplace_back();
            std::size_t j = open + 1;
            for (;; ) {
                if (j >= text.size()) {
                    why = "'(' without ')'" + Where(open);
                    return false;
                }
                const char d = text[j];
                if (d == ')') break;
                if (d == '|') {
                    t.branches.emplace_back();
                    ++j;
                    continue;
                }
                if (HexValue(d) < 0 && d != '?') {
                    why = (d == 'B' || d == 'L' || d == 'W')
                              ? "boundary markers such as '(" + std::string(1, d) + ")' are not supported" + Where(j)
                              : "only bytes may stand inside '( )', not " + Shown(d) + Where(j);
                    return false;
                }
                PatternByte b;
                if (!ParsePair(text, j, b, why)) return false;
                t.branches.back().push_back(b);
                j += 2;
            }
            // Rejects "()", "(|41)" and "(41|)". StepBytes calls front() on a branch, so an empty
            // one must not get through.
            for (const auto& branch : t.branches)
                if (branch.empty()) {
                    why = "an empty alternative in '( )'" + Where(open);
                    return false;
                }
            // StepChoice moves on by the length of the first branch when none of them matches,
            // which has a clear meaning only if all are equally long.
            if (negated)
                for (const auto& branch : t.branches)
                    if (branch.size() != t.branches.front().size()) {
                        why = "the alternatives of '!( )' differ in length" + Where(open);
                        return false;
                    }
            tokens.push_back(std::move(t));
            i = j + 1;
        } else {
            why = "unexpected " + Shown(c) + Where(i);
            return false;
        }
    }
    if (tokens.empty()) {
        why = "the pattern matches no bytes";
        return false;
    }
    // Tested on the merged token, so a pattern ending in "{2}*" is caught as well as one ending in
    // a plain '*'.
    if (tokens.back().kind == Kind::Gap && tokens.back().gapMax == kUnbounded) {
        why = "a pattern cannot end with a gap without end ('*' or '{n-}')";
        return false;
    }
    if (!ChooseAnchor(out)) {
        why = "a pattern needs two exact bytes in a row outside '( )'";
        return false;
    }
    // Smallest and largest distance from the start of a match to the anchor. For
    // "41(42|4344){2-4}50515253" the anchor is the last token, and the distance is 1+1+2 = 4 at
    // least and 1+2+4 = 7 at most.
    out.prefixMin = out.anchorAt;
    out.prefixMax = out.anchorAt;
    for (std::size_t t = 0; t < out.anchorToken; ++t) {
        out.prefixMin = Add(out.prefixMin, TokenMin(out.tokens[t]));
        out.prefixMax = Add(out.prefixMax, TokenMax(out.tokens[t]));
    }
    // For that same pattern the minimum is 4 + 4 = 8 bytes. Starts uses it to turn away short
    // content and to cap the last possible start.
    for (const PatternToken& t : out.tokens) out.minLength = Add(out.minLength, TokenMin(t));
    return true;
}

// "EOF-100,20" gives from = End, at = 100 and shift = 20. A missing shift stays 0, which allows
// exactly one start.
bool ParseBodyOffset(std::string_view text, BodyOffset& out, std::string& why) {
    out = BodyOffset{};
    const auto bad = [&] {
        why = "offset '" + std::string(text) + "' is not supported (only *, n, n,m, EOF-n and EOF-n,m)";
        return false;
    };
    if (text == "*") return true;
    std::string_view rest = text;
    if (rest.starts_with("EOF-")) {
        out.from = BodyOffset::From::End;
        rest.remove_prefix(4);
    } else {
        out.from = BodyOffset::From::Start;
    }
    const std::size_t comma = rest.find(',');
    std::uint64_t at = 0;
    std::uint64_t shift = 0;
    // With no comma, substr(0, npos) is the whole rest. An empty number on either side of the
    // comma fails in ParseNumber.
    if (!ParseNumber(rest.substr(0, comma), at)) return bad();
    if (comma != std::string_view::npos && !ParseNumber(rest.substr(comma + 1), shift)) return bad();
    out.at = static_cast<std::uint32_t>(at);
    out.shift = static_cast<std::uint32_t>(shift);
    return true;
}

bool ParseTargetType(std::string_view text, TargetType& out, std::string& why) {
    if (text == "0") {
        out = TargetType::Any;
        return true;
    }
    if (text == "1") {
        out = TargetType::Pe;
        return true;
    }
    why = "target type '" + std::string(text) + "' is not supported (only 0, any file, and 1, PE files)";
    return false;
}

// Follows the DOS header to the PE signature: the four bytes at 0x3C give its position, lowest
// byte first. Content cut off before the signature does not count as PE.
bool IsPeContent(std::string_view content) {
    // At least 0x40 bytes are needed to read the field at 0x3C..0x3F; this also keeps size() - 4
    // below from wrapping.
    if (content.size() < 0x40 || content[0] != 'M' || content[1] != 'Z') return false;
    std::uint32_t at = 0;
    for (int i = 3; i >= 0; --i) at = (at << 8) | static_cast<unsigned char>(content[0x3C + static_cast<std::size_t>(i)]);
    // The explicit length 4 keeps the two zero bytes in the comparison, since a view made from the
    // bare literal would end at the first of them.
    return at <= content.size() - 4 && content.substr(at, 4) == std::string_view("PE\0\0", 4);
}

namespace {

using Span = std::pair<std::uint64_t, std::uint64_t>;  // positions lo..hi, both in
using Spans = std::vector<Span>;

// Appends lo..hi to spans sorted by lo, merging what touches.
void Push(Spans& out, std::uint64_t lo, std::uint64_t hi) {
    // The + 1 joins neighbours as well as overlaps: 5..7 followed by 8..9 becomes 5..9. Long
    // stretches of positions thus cost one span, and spans stay sorted with space between them.
    if (!out.empty() && lo <= out.back().second + 1) {
        out.back().second = std::max(out.back().second, hi);
        return;
    }
    // Reached only when a new span is needed, so merging never hits the limit.
    if (out.size() >= kMaxSpans) throw BodyMatchLimit();
    out.emplace_back(lo, hi);
}

// Does no bounds check: the caller must ensure that p + bytes.size() is within content.
bool BytesAt(std::string_view content, std::uint64_t p, const std::vector<PatternByte>& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(content.data()) + p;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if ((data[i] & bytes[i].mask) != bytes[i].value) return false;
    return true;
}

// Where `bytes` can end when they start at a position of `in`.
void StepBytes(const Spans& in, const std::vector<PatternByte>& bytes, std::string_view content, Spans& out) {
    const std::uint64_t size = content.size();
    const std::uint64_t length = bytes.size();
    // Must come before the subtraction, which would wrap for content shorter than the bytes.
    if (length > size) return;
    const std::uint64_t last = size - length;  // the last start that fits
    const bool exactFirst = bytes.front().mask == 0xFF;
    const auto* base = reinterpret_cast<const unsigned char*>(content.data());
    for (const Span& span : in) {
        // The input is sorted, so no later span can fit either.
        if (span.first > last) break;
        const std::uint64_t hi = std::min(span.second, last);
        for (std::uint64_t p = span.first; p <= hi; ++p) {
            if (exactFirst) {
                // When the first byte is exact, memchr jumps straight to its next place within the
                // allowed starts. Finding none ends this span only; the outer loop goes on.
                const void* hit = std::memchr(base + p, bytes.front().value, static_cast<std::size_t>(hi - p + 1));
                if (hit == nullptr) break;
                p = static_cast<std::uint64_t>(static_cast<const unsigned char*>(hit) - base);
            }
            // Spans hold the positions after the token, not its start, because that is where the
            // next token begins.
            if (BytesAt(content, p, bytes)) Push(out, p + length, p + length);
        }
    }
}

// Widens whole spans without reading content: from 10..12 a gap of 2 to 4 bytes leads to 12..16.
// An unbounded gap reaches up to size, and size itself is a valid position, just after the last
// byte.
void StepGap(const Spans& in, std::uint64_t lo, std::uint64_t hi, std::uint64_t size, Spans& out) {
    for (const Span& span : in) {
        const std::uint64_t first = Add(span.first, lo);
        if (first > size) break;
        const std::uint64_t end = hi == kUnbounded ? size : std::min(size, Add(span.second, hi));
        Push(out, first, end);
    }
}

void StepChoice(const Spans& in, const PatternToken& token, std::string_view content, Spans& out) {
    // Keeps the positions where no branch matches. The bytes must still exist, so a negated choice
    // cannot succeed past the end of content.
    if (token.kind == Kind::NotChoice) {
        const std::uint64_t length = token.branches.front().size();
        const std::uint64_t size = content.size();
        if (length > size) return;
        for (const Span& span : in) {
            if (span.first > size - length) break;
            const std::uint64_t hi = std::min(span.second, size - length);
            for (std::uint64_t p = span.first; p <= hi; ++p) {
                bool any = false;
                for (const auto& branch : token.branches)
                    if (BytesAt(content, p, branch)) {
                        any = true;
                        break;
                    }
                if (!any) Push(out, p + length, p + length);
            }
        }
        return;
    }
    if (token.branches.size() == 1) {
        StepBytes(in, token.branches.front(), content, out);
        return;
    }
    // Branches of different length can end in mixed order, so their results are gathered and
    // sorted before Push, which needs ascending starts. Push then also removes duplicates.
    Spans all;
    for (const auto& branch : token.branches) {
        Spans one;
        StepBytes(in, branch, content, one);
        all.insert(all.end(), one.begin(), one.end());
        // Counted before merging, so branches with many equal ends can reach the limit although
        // the merged list would be shorter.
        if (all.size() > kMaxSpans) throw BodyMatchLimit();
    }
    std::sort(all.begin(), all.end());
    for (const Span& s : all) Push(out, s.first, s.second);
}

// Whether the tokens lead from some position of `starts` to a whole match.
bool Run(const BodyPattern& pattern, Spans starts, std::string_view content) {
    Spans next;
    for (const PatternToken& token : pattern.tokens) {
        next.clear();
        switch (token.kind) {
            case Kind::Bytes: StepBytes(starts, token.bytes, content, next); break;
            case Kind::Gap: StepGap(starts, token.gapMin, token.gapMax, content.size(), next); break;
            case Kind::Choice:
            case Kind::NotChoice: StepChoice(starts, token, content, next); break;
        }
        if (next.empty()) return false;
        // The positions after this token become the input of the next; swapping reuses both
        // buffers.
        std::swap(starts, next);
    }
    return true;
}

// The starts a match may have: those the offset allows around the anchor's
// places. Empty when it cannot match at all.
Spans Starts(const BodyPattern& pattern, const BodyOffset& offset, TargetType target, std::string_view content,
             bool contentIsWhole, const std::vector<std::uint64_t>* anchorHits) {
    Spans starts;
    const std::uint64_t size = content.size();
    if (size < pattern.minLength) return starts;
    if (target == TargetType::Pe && !IsPeContent(content)) return starts;
    std::uint64_t lo = 0;
    std::uint64_t hi = size;
    if (offset.from == BodyOffset::From::Start) {
        lo = offset.at;
        hi = Add(offset.at, offset.shift);
    } else if (offset.from == BodyOffset::From::End) {
        // An offset from the end makes sense only if the end of content is the real end, so
        // partial content gives no starts. With 1000 bytes, "EOF-100,20" allows 900..920.
        if (!contentIsWhole || offset.at > size) return starts;
        lo = size - offset.at;
        hi = Add(lo, offset.shift);
    }
    // A later start would leave fewer than minLength bytes. The size check above keeps the
    // subtraction from wrapping.
    hi = std::min(hi, size - pattern.minLength);
    if (lo > hi) return starts;

    std::vector<std::uint64_t> found;
    if (anchorHits == nullptr) {
        const std::string anchor = pattern.Anchor();
        // Only the anchor places that can belong to an allowed start.
        const std::uint64_t from = Add(lo, pattern.prefixMin);
        for (std::size_t at = content.find(anchor, static_cast<std::size_t>(std::min(from, size)));
             at != std::string_view::npos; at = content.find(anchor, at + 1)) {
            // Past hi + prefixMax no allowed start can own the anchor. With an unbounded prefix
            // there is no such point and the search runs to the end.
            if (pattern.prefixMax != kUnbounded && at > Add(hi, pattern.prefixMax)) break;
            found.push_back(at);
        }
        anchorHits = &found;
    }
    // Each hit allows the starts from a - prefixMax to a - prefixMin: with distances 4 to 7, an
    // anchor at 20 gives 13..16. Run still checks the whole pattern, so a wrong hit in a supplied
    // list costs time only, while a left-out hit can lose a match.
    for (const std::uint64_t a : *anchorHits) {
        if (a < pattern.prefixMin) continue;
        const std::uint64_t last = a - pattern.prefixMin;
        // Cut at 0, because the anchor may lie closer to the beginning of content than prefixMax.
        const std::uint64_t first = pattern.prefixMax == kUnbounded || pattern.prefixMax > a ? 0 : a - pattern.prefixMax;
        const std::uint64_t s = std::max(first, lo);
        const std::uint64_t e = std::min(last, hi);
        if (s > e) continue;
        // Hits in ascending order never get here, as their first starts never go down; only a
        // supplied list in another order does.
        if (!starts.empty() && s < starts.back().first) {
            // Hits out of order: keep the list sorted.
            starts.emplace_back(s, e);
            std::sort(starts.begin(), starts.end());
            Spans merged;
            for (const Span& span : starts) Push(merged, span.first, span.second);
            starts.swap(merged);
            continue;
        }
        Push(starts, s, e);
    }
    return starts;
}

}  // namespace

// With anchorHits null the anchor is searched for here. A list that is given, even an empty one,
// replaces that search, and its entries must be positions in content.
bool BodyMatches(const BodyPattern& pattern, const BodyOffset& offset, TargetType target,
                 std::string_view content, bool contentIsWhole,
                 const std::vector<std::uint64_t>* anchorHits) {
    Spans starts = Starts(pattern, offset, target, content, contentIsWhole, anchorHits);
    if (starts.empty()) return false;
    return Run(pattern, std::move(starts), content);
}

// Run tells only whether some start in a set matches, so the lowest one is found by halving the
// set, with about log2 of the number of starts in further runs.
std::optional<std::uint64_t> FirstBodyMatch(const BodyPattern& pattern, const BodyOffset& offset,
                                            TargetType target, std::string_view content,
                                            bool contentIsWhole) {
    const Spans starts = Starts(pattern, offset, target, content, contentIsWhole, nullptr);
    if (starts.empty() || !Run(pattern, starts, content)) return std::nullopt;
    // Narrow down: the first half of the starts that still matches.
    Spans live = starts;
    // At each turn live holds the lowest matching start. The loop ends at a single position; until
    // then there are at least two, so half is at least 1 and both parts are smaller than live.
    while (!(live.size() == 1 && live.front().first == live.front().second)) {
        // Split the positions of `live` in two halves by count.
        std::uint64_t total = 0;
        for (const Span& s : live) total += s.second - s.first + 1;
        // For 10..13 and 20..20 there are 5 positions and half is 2: low becomes 10..11, high
        // becomes 12..13 and 20..20.
        std::uint64_t half = total / 2;
        Spans low;
        Spans high;
        for (const Span& s : live) {
            const std::uint64_t n = s.second - s.first + 1;
            if (half >= n) {
                low.push_back(s);
                half -= n;
            } else if (half == 0) {
                high.push_back(s);
            } else {
                low.emplace_back(s.first, s.first + half - 1);
                high.emplace_back(s.first + half, s.second);
                half = 0;
            }
        }
        // Low is tried first to keep the lowest start. If it fails, high must hold a match because
        // live did, so it needs no run of its own.
        live = (!low.empty() && Run(pattern, low, content)) ? std::move(low) : std::move(high);
    }
    return live.front().first;
}

}  // namespace Halvo::Common
