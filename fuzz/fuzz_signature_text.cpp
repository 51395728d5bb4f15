// Hash and body signature sources (.hdb, .hsb, .ndb, line form): any bytes
// are taken or refused with a line number, never a crash; every body
// signature taken gives the answer of a plain backtracking matcher on a small
// content cut from the input, and its first match start is where that
// matcher first matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/body_signature.h"
#include "common/signature_pack.h"

namespace {

using namespace Halvo::Common;
using Kind = PatternToken::Kind;

bool BytesAt(std::string_view c, std::size_t p, const std::vector<PatternByte>& bytes) {
    if (p + bytes.size() > c.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if ((static_cast<unsigned char>(c[p + i]) & bytes[i].mask) != bytes[i].value) return false;
    return true;
}

// Whether tokens[t..] match from position p (the reference: no sets, no
// anchors, every choice tried).
bool From(const BodyPattern& pat, std::size_t t, std::size_t p, std::string_view c, int& budget) {
    if (--budget < 0) return false;
    if (t == pat.tokens.size()) return true;
    const PatternToken& tok = pat.tokens[t];
    switch (tok.kind) {
        case Kind::Bytes: return BytesAt(c, p, tok.bytes) && From(pat, t + 1, p + tok.bytes.size(), c, budget);
        case Kind::Gap:
            for (std::uint64_t n = tok.gapMin; p + n <= c.size() && n <= tok.gapMax; ++n)
                if (From(pat, t + 1, p + static_cast<std::size_t>(n), c, budget)) return true;
            return false;
        case Kind::Choice:
            for (const auto& b : tok.branches)
                if (BytesAt(c, p, b) && From(pat, t + 1, p + b.size(), c, budget)) return true;
            return false;
        case Kind::NotChoice: {
            const std::size_t n = tok.branches.front().size();
            if (p + n > c.size()) return false;
            for (const auto& b : tok.branches)
                if (BytesAt(c, p, b)) return false;
            return From(pat, t + 1, p + n, c, budget);
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const SourceForm form = static_cast<SourceForm>(data[0] % 4);
    // The content to match: up to 48 bytes after the first '\0' of the text.
    std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t nul = all.find('\0');
    const std::string_view text = all.substr(0, nul);
    const std::string_view content = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1, 48);
    SignaturePack pack;
    std::vector<std::string> errors;
    ParseSignatureText(text, form, pack, errors, 50);
    for (const std::string& e : errors)
        if (e.rfind("line ", 0) != 0) std::abort();
    for (const BodySignature& b : pack.bodies) {
        if (b.pattern.anchorLength < 2) std::abort();
        std::optional<std::uint64_t> want;
        int budget = 200000;
        for (std::size_t s = 0; s <= content.size() && !want && budget > 0; ++s) {
            bool allowed = true;
            if (b.offset.from == BodyOffset::From::Start)
                allowed = s >= b.offset.at && s - b.offset.at <= b.offset.shift;
            else if (b.offset.from == BodyOffset::From::End)
                allowed = b.offset.at <= content.size() && s >= content.size() - b.offset.at &&
                          s - (content.size() - b.offset.at) <= b.offset.shift;
            if (b.target == TargetType::Pe && !IsPeContent(content)) allowed = false;
            if (allowed && From(b.pattern, 0, s, content, budget)) want = s;
        }
        if (budget <= 0) continue;  // the reference gave up
        const auto first = FirstBodyMatch(b.pattern, b.offset, b.target, content);
        if (first != want) std::abort();
        if (BodyMatches(b.pattern, b.offset, b.target, content) != want.has_value()) std::abort();
    }
    return 0;
}
