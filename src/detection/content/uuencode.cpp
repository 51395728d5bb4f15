#include "detection/content/uuencode.h"

#include <algorithm>
#include <string>

#include "detection/content/member_buffer.h"
#include "detection/content/text_codecs.h"
#include "detection/content/text_lines.h"

namespace Halvo::Detection::Content {
namespace {

// How far into a content the bid looks for a "begin" line.
constexpr std::size_t kBidWindow = 4096;
// How far past a "begin" line the bid reads to see what follows it.
constexpr std::size_t kMaxPeekBytes = 1024;

struct BeginLine {
    bool base64 = false;
    std::string_view name;
};

// "begin 644 name" or "begin-base64 644 name": a mode of octal digits, then
// a name that runs to the end of the line.
bool ParseBegin(std::string_view line, BeginLine& begin) {
    std::size_t at;
    if (line.starts_with("begin-base64 ")) {
        begin.base64 = true;
        at = 13;
    } else if (line.starts_with("begin ")) {
        begin.base64 = false;
        at = 6;
    } else {
        return false;
    }
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '7') ++at;
    if (at == digits || at - digits > 4 || at >= line.size() || line[at] != ' ') return false;
    begin.name = line.substr(at + 1);
    while (!begin.name.empty() && (begin.name.back() == ' ' || begin.name.back() == '\t')) begin.name.remove_suffix(1);
    return true;
}

std::string_view TrimEnd(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    return line;
}

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Whether the line after a "begin" line (`lines` stands just past it) can
// open an encoded block: a line of uuencoding (characters from space to
// backquote, its length character announcing no fewer bytes than the line
// holds) or of base64, or the closing line of an empty block. The end of the
// text counts too (a block cut right after its "begin"). Documents and
// source code that quote a "begin" line go on with prose, which is neither.
bool OpensBlock(TextLines lines, bool base64) {
    std::string_view line;
    if (!lines.Next(line)) return true;
    line = TrimEnd(line);
    if (line.empty()) return false;
    if (base64)
        return line == "====" ||
               std::all_of(line.begin(), line.end(), [](char c) { return IsBase64Character(c); });
    if (line == "end" || line == "`") return true;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '`'; })) return false;
    const std::size_t count = static_cast<std::size_t>((line[0] - ' ') & 0x3f);
    // Four characters for every three bytes, and a checksum character that
    // some encoders add.
    return count > 0 && line.size() <= 1 + (count + 2) / 3 * 4 + 1;
}

// One line of classic uuencoding: a length character, then groups of four
// characters for three bytes. Encoders that drop trailing blanks leave lines
// short; the missing characters stand for zero bits.
bool DecodeUuLine(std::string_view line, MemberBuffer& out) {
    const std::size_t count = static_cast<std::size_t>((line[0] - ' ') & 0x3f);
    char bytes[64];
    std::size_t made = 0;
    for (std::size_t group = 0; made < count; ++group) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t at = 1 + group * 4 + k;
            const std::uint32_t value = at < line.size() ? static_cast<std::uint32_t>((line[at] - ' ') & 0x3f) : 0;
            bits = (bits << 6) | value;
        }
        for (int shift = 16; shift >= 0 && made < count; shift -= 8) bytes[made++] = static_cast<char>(bits >> shift);
    }
    return out.Append(std::string_view(bytes, made));
}

}  // namespace

bool DecodeUuencodedBlocks(std::string_view text, DecodeContext& context, std::size_t& blocks) {
    blocks = 0;
    TextLines lines(text);
    std::string_view line;
    MemberBuffer buffer(context, false);
    while (lines.Next(line)) {
        BeginLine begin;
        if (!ParseBegin(line, begin) || !OpensBlock(lines, begin.base64)) continue;
        ++blocks;
        if (StopRequested(context)) return false;
        buffer.Clear();
        bool ended = false;
        std::size_t base64Start = lines.Position();
        std::size_t base64End = text.size();
        while (lines.Next(line)) {
            const auto trimmed = TrimEnd(line);
            if (begin.base64) {
                if (trimmed == "====") {
                    base64End = lines.LineStart();
                    ended = true;
                    break;
                }
                continue;
            }
            if (trimmed == "end") {
                ended = true;
                break;
            }
            if (line.empty() || buffer.Full()) continue;
            DecodeUuLine(line, buffer);
        }
        if (begin.base64) DecodeBase64(text.substr(base64Start, base64End - base64Start), buffer);
        if (!ended) ReportPartial(context, begin.name, "cut short");
        if (!DeliverMember(context, begin.name, buffer)) return false;
    }
    return true;
}

namespace {

int Bid(std::string_view content) {
    const auto window = content.substr(0, kBidWindow);
    for (std::size_t at = window.find("begin"); at != std::string_view::npos; at = window.find("begin", at + 1)) {
        if (at != 0 && window[at - 1] != '\n' && window[at - 1] != '\r') continue;
        // The line runs on to its end, past the window if need be.
        const auto end = content.find_first_of("\r\n", at);
        BeginLine begin;
        if (!ParseBegin(content.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), begin))
            continue;
        // The next line is looked at up to a line's worth past the window.
        const std::size_t next = end == std::string_view::npos ? content.size() : end;
        TextLines lines(content.substr(0, std::min(content.size(), next + kMaxPeekBytes)), next);
        std::string_view ending;
        lines.Next(ending);  // the rest of the line end
        if (OpensBlock(lines, begin.base64)) return at == 0 ? 80 : 40;
    }
    return 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    std::size_t blocks = 0;
    DecodeUuencodedBlocks(content, context, blocks);
}

}  // namespace

const Format kUuencodeFormat{"uuencode", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
