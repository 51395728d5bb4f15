/*
 * Takes a mail or MIME entity apart and delivers the decoded bodies of its parts as members.
 * MailDecoder keeps a stack of entities still to handle, which are views into the content given to
 * Run. Handle parses one entity's headers, then either splits a multipart body into new entities
 * for the stack or undoes the transfer encoding and delivers the result. ParseHeaders, ParseValue
 * and FindDelimiter do the text work and keep no state between calls. A false from Handle ends the
 * whole run, while damage is reported and the entities still waiting are decoded.
 */
#include "detection/content/mail.h"

#include <optional>
#include <string>
#include <vector>

#include "detection/content/member_buffer.h"
#include "detection/content/text_codecs.h"
#include "detection/content/text_lines.h"
#include "detection/content/uuencode.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kBidWindow = 8192;
// RFC 2046 allows 70 characters; senders go beyond that, hostile ones far
// beyond. Past this a boundary is taken as malformed.
constexpr std::size_t kMaxBoundary = 256;

struct Header {
    std::string name;  // lower case
    std::string value;
};

// Accepts printable ASCII without blanks or colons. Bytes from 0x80 up fail whether char is signed
// (they are negative) or unsigned (they are above '~').
bool IsHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c <= ' ' || c > '~' || c == ':') return false;
    }
    return true;
}

// Reads the header lines at the start of `text`, joining folded lines; a
// line that is not a header ends them as a blank line does. `bodyStart`
// receives where the body begins.
std::vector<Header> ParseHeaders(std::string_view text, std::size_t& bodyStart) {
    std::vector<Header> headers;
    TextLines lines(text);
    std::string_view line;
    // Holds when the text ends while still in its headers: the body is then empty.
    bodyStart = text.size();
    bool first = true;
    while (lines.Next(line)) {
        if (first && line.starts_with("From ")) {  // an mbox separator line
            first = false;
            continue;
        }
        first = false;
        if (line.empty()) {
            bodyStart = lines.Position();
            return headers;
        }
        // Before the first header there is nothing to continue, so such a line falls through to
        // the name test, fails it for its leading blank and starts the body.
        if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
            // A line of blanks alone continues the header with nothing.
            const auto text = line.find_first_not_of(" \t");
            if (text != std::string_view::npos) {
                headers.back().value.append(" ");
                headers.back().value.append(line.substr(text));
            }
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon))) {
            // The line itself belongs to the body, so the body starts at its beginning, not after
            // it as with a blank line.
            bodyStart = lines.LineStart();
            return headers;
        }
        auto value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        value = start == std::string_view::npos ? std::string_view() : value.substr(start);
        headers.push_back({LowerAscii(line.substr(0, colon)), std::string(value)});
    }
    return headers;
}

// The first header of that name counts when it is repeated. `name` must be lower case, and the
// result points into `headers`, so it lives no longer than that vector.
const Header* Find(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (header.name == name) return &header;
    }
    return nullptr;
}

std::string Trim(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return std::string(text.substr(start, end - start + 1));
}

// A structured header value: "type/subtype; key=value; key="quoted"".
struct HeaderValue {
    std::string main;  // lower case
    std::vector<std::pair<std::string, std::string>> parameters;  // keys lower case

    // An exact key wins over a starred one wherever they stand. With only
    // filename*=UTF-8''a%20b.txt, the key "filename" gives "a%20b.txt", the text after the last
    // single quote.
    std::optional<std::string> Parameter(std::string_view key) const {
        for (const auto& [k, v] : parameters) {
            if (k == key) return v;
        }
        // RFC 2231: name*=charset'language'value (percent escapes left as
        // they are: the name is for users only).
        for (const auto& [k, v] : parameters) {
            if (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '*') {
                const auto quote = v.rfind('\'');
                return quote == std::string::npos ? v : v.substr(quote + 1);
            }
        }
        return std::nullopt;
    }
};

// Empty text gives an empty type and no parameters, which Handle relies on for headers that are
// not there. The result owns its strings, so `text` may be a temporary.
HeaderValue ParseValue(std::string_view text) {
    HeaderValue out;
    std::size_t i = 0;
    // Takes the text up to the next semicolon outside quotes and moves the shared `i` past it.
    // Quotes are removed: in name="a;b.txt" the semicolon does not separate, and the piece reads
    // name=a;b.txt. A quote left open takes the rest of the text.
    auto section = [&]() {
        std::string piece;
        bool quoted = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quoted) {
                // A backslash within quotes keeps the next character as it is, so an escaped quote
                // does not close the string.
                if (c == '\\' && i + 1 < text.size()) {
                    piece.push_back(text[++i]);
                } else if (c == '"') {
                    quoted = false;
                } else {
                    piece.push_back(c);
                }
                continue;
            }
            if (c == '"') {
                quoted = true;
            } else if (c == ';') {
                ++i;
                break;
            } else {
                piece.push_back(c);
            }
        }
        return piece;
    };
    out.main = LowerAscii(Trim(section()));
    while (i < text.size()) {
        const std::string piece = section();
        // Splits at the first "=", so a boundary that holds more of them stays whole. Pieces
        // without one are passed over.
        const auto equals = piece.find('=');
        if (equals == std::string::npos) continue;
        out.parameters.emplace_back(LowerAscii(Trim(piece.substr(0, equals))), Trim(piece.substr(equals + 1)));
    }
    return out;
}

struct Delimiter {
    std::size_t lineStart;
    std::size_t next;  // where the text after the delimiter line begins
    bool closing;
};

// The next "--boundary" line at or after `from`. The boundary must be
// followed by "--", blanks or the line's end, so that "--b" does not match a
// nested part's "--b2".
std::optional<Delimiter> FindDelimiter(std::string_view body, const std::string& dashBoundary, std::size_t from) {
    while (from <= body.size()) {
        const auto at = body.find(dashBoundary, from);
        if (at == std::string_view::npos) return std::nullopt;
        // Set before the tests below, so that each `continue` searches on from the next character.
        from = at + 1;
        // A delimiter counts only at the start of a line, so the same text in the middle of one is
        // passed over.
        if (at != 0 && body[at - 1] != '\n' && body[at - 1] != '\r') continue;
        std::size_t after = at + dashBoundary.size();
        bool closing = false;
        if (body.substr(after, 2) == "--") {
            closing = true;
            after += 2;
        }
        std::size_t end = after;
        while (end < body.size() && (body[end] == ' ' || body[end] == '\t')) ++end;
        if (end < body.size() && body[end] != '\r' && body[end] != '\n') continue;
        // Takes CR, LF or CR LF as one line break, so that `next` is the first byte of the part.
        if (end < body.size() && body[end] == '\r') ++end;
        if (end < body.size() && body[end] == '\n') ++end;
        return Delimiter{at, end, closing};
    }
    return std::nullopt;
}

// A part's text ends before the line break that precedes its delimiter.
std::string_view PartText(std::string_view body, std::size_t start, std::size_t delimiterLine) {
    std::size_t end = delimiterLine;
    if (end > start && body[end - 1] == '\n') --end;
    if (end > start && body[end - 1] == '\r') --end;
    return body.substr(start, end - start);
}

// The text is a view and owns nothing. Entities are cut from the content itself, never from a
// decoded buffer, so they outlast the Handle call that made them.
struct Entity {
    std::string_view text;
    int depth;
};

class MailDecoder {
public:
    explicit MailDecoder(DecodeContext& context) : context_(context) {}

    // Works from an explicit stack instead of recursing, so nested multiparts do not use up the
    // call stack.
    void Run(std::string_view content) {
        std::vector<Entity> pending{{content, 0}};
        while (!pending.empty()) {
            if (StopRequested(context_)) return;
            // A copy, because Handle pushes onto `pending`, which may move its elements.
            const Entity entity = pending.back();
            pending.pop_back();
            if (!Handle(entity, pending)) return;
        }
    }

private:
    // False: the decode must end now.
    bool Handle(const Entity& entity, std::vector<Entity>& pending) {
        std::size_t bodyStart = 0;
        const auto headers = ParseHeaders(entity.text, bodyStart);
        const std::string_view body = entity.text.substr(bodyStart);
        const Header* typeHeader = Find(headers, "content-type");
        const HeaderValue type = ParseValue(typeHeader ? typeHeader->value : std::string());
        const Header* dispositionHeader = Find(headers, "content-disposition");
        const HeaderValue disposition = ParseValue(dispositionHeader ? dispositionHeader->value : std::string());
        // The disposition's file name comes before the type's name; with neither the member has an
        // empty name.
        std::string name = disposition.Parameter("filename").value_or(type.Parameter("name").value_or(""));

        // A multipart with no usable boundary, or nested too deep, is not split but falls through
        // and is delivered whole as a single member.
        if (type.main.starts_with("multipart/")) {
            const auto boundary = type.Parameter("boundary");
            if (!boundary || boundary->empty() || boundary->size() > kMaxBoundary) {
                ReportPartial(context_, name, "malformed: multipart without a usable boundary");
            } else if (entity.depth >= kMaxMultipartDepth) {
                ReportPartial(context_, name, "multipart nesting limit");
            } else {
                SplitMultipart(body, "--" + *boundary, entity.depth, name, pending);
                return true;
            }
        }

        const Header* encodingHeader = Find(headers, "content-transfer-encoding");
        const std::string encoding = LowerAscii(Trim(encodingHeader ? encodingHeader->value : std::string()));
        MemberBuffer decoded(context_, false);
        if (encoding == "base64") {
            DecodeBase64(body, decoded);
        } else if (encoding == "quoted-printable") {
            DecodeQuotedPrintable(body, decoded);
        } else if (encoding == "x-uuencode" || encoding == "uuencode" || encoding == "x-uue") {
            std::size_t blocks = 0;
            // Delivers the files in the body itself, hence the return once a block was found. With
            // none found the body is delivered undecoded.
            if (!DecodeUuencodedBlocks(body, context_, blocks)) return false;
            if (blocks > 0) return true;
            decoded.Append(body);
        } else {
            // Without the header the body counts as plain. An encoding not known here is reported,
            // and the body is still delivered undecoded.
            if (!encoding.empty() && encoding != "7bit" && encoding != "8bit" && encoding != "binary") {
                ReportPartial(context_, name, "unsupported transfer encoding " + encoding);
            }
            decoded.Append(body);
        }
        if (!DeliverMember(context_, name, decoded)) return false;

        // Text may carry uuencoded files; where the first one starts beyond
        // what the uuencode format's bid looks at, they are decoded here.
        const bool text = type.main.empty() || type.main.starts_with("text/");
        if (text && kUuencodeFormat.bid(decoded.Bytes()) == 0) {
            std::size_t blocks = 0;
            if (!DecodeUuencodedBlocks(decoded.Bytes(), context_, blocks)) return false;
        }
        return true;
    }

    // Queues the text between delimiter lines and leaves out what comes before the first and after
    // the closing one. With boundary "b", the lines "--b", "A", "--b", "C", "--b--" give the parts
    // "A" and "C"; "C" is pushed first so that "A" is handled first.
    void SplitMultipart(std::string_view body, const std::string& dashBoundary, int depth, const std::string& name,
                        std::vector<Entity>& pending) {
        auto delimiter = FindDelimiter(body, dashBoundary, 0);
        if (!delimiter) {
            ReportPartial(context_, name, "malformed: multipart boundary not found");
            return;
        }
        std::vector<Entity> parts;
        while (!delimiter->closing) {
            const auto next = FindDelimiter(body, dashBoundary, delimiter->next);
            const std::size_t end = next ? next->lineStart : body.size();
            // Without a next delimiter the part runs to the end of the body and keeps its last
            // line break. It is queued even though the multipart is reported as cut short.
            parts.push_back({next ? PartText(body, delimiter->next, end) : body.substr(delimiter->next), depth + 1});
            if (!next) {
                ReportPartial(context_, name, "cut short");
                break;
            }
            delimiter = next;
        }
        // Last pushed is decoded first: push in reverse to keep the order.
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(*it);
    }

    DecodeContext& context_;
};

// Header names that mark a mail or a MIME entity.
constexpr std::string_view kMailHeaders[] = {
    "received",   "return-path",  "from",     "to",          "subject",    "date",
    "message-id", "mime-version", "reply-to", "delivered-to", "content-type", "x-mailer",
    "cc",         "sender",       "content-transfer-encoding", "content-disposition",
};

// Needs at least one header from kMailHeaders. "Subject: hi" and a blank line bid 50, and a
// MIME-Version or Content- header among the known ones makes it 70. Either is above the 40 or 30
// of the HTML format, so a mail that carries a page is still taken as mail.
int Bid(std::string_view content) {
    const auto window = content.substr(0, kBidWindow);
    TextLines lines(window);
    std::string_view line;
    int known = 0;
    bool mime = false;
    bool first = true;
    while (lines.Next(line)) {
        if (first && line.starts_with("From ")) {
            first = false;
            continue;
        }
        first = false;
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (known == 0) return 0;
            continue;
        }
        const auto colon = line.find(':');
        // Stricter than ParseHeaders, which lets such a line start the body: "Subject: hi"
        // directly followed by "hello" bids 0, since ordinary text may well hold one line that
        // looks like a header.
        if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon))) {
            // A header cut by the window's end is no reason to give up.
            if (lines.Position() >= window.size() && window.size() < content.size()) break;
            return 0;
        }
        const auto name = LowerAscii(line.substr(0, colon));
        for (const auto known_name : kMailHeaders) {
            if (name == known_name) {
                ++known;
                if (name == "mime-version" || name.starts_with("content-")) mime = true;
            }
        }
    }
    if (known == 0) return 0;
    return mime ? 70 : 50;
}

void Decode(std::string_view content, DecodeContext& context) { MailDecoder(context).Run(content); }

}  // namespace

const Format kMailFormat{"mail", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
