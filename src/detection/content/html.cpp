/*
 * Finds "data:" URIs by a plain text search, without parsing the markup, and delivers what each
 * one decodes to as a member. Decode moves one position through the content: a rejected match
 * resumes just after its "data:", an accepted one after its data. Bid looks only at the start of
 * the content, for an opening tag or an early "<html".
 */
#include "detection/content/html.h"

#include <string>

#include "detection/content/member_buffer.h"
#include "detection/content/text_codecs.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kBidWindow = 1024;
constexpr std::size_t kMaxMediaType = 128;

bool EndsUri(char c) {
    return c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ' ' || c == '\t' || c == '\r' ||
           c == '\n' || c == '`';
}

// Tags a page (or a fragment of one, as mail and downloads carry) begins
// with.
constexpr std::string_view kOpeningTags[] = {
    "!doctype html", "html", "head", "body", "script", "svg", "iframe", "a", "div", "p", "img", "table",
    "meta", "title", "style", "span", "form", "link", "object", "embed", "center", "font", "br", "h1",
};

int Bid(std::string_view content) {
    std::string_view head = content.substr(0, kBidWindow);
    // The byte order mark has to go first, as it would hide both the leading blanks and the "<"
    // from the tests below.
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    const auto start = head.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return 0;
    head.remove_prefix(start);
    if (head.starts_with("<")) {
        for (const auto tag : kOpeningTags) {
            const auto rest = head.substr(1);
            // The name must end where the tag does, so that "a" does not accept "<abbr>". Reaching
            // the end of the window counts as an end.
            if (StartsWithNoCase(rest, tag) &&
                (rest.size() == tag.size() || rest[tag.size()] == '>' || rest[tag.size()] == ' ' ||
                 rest[tag.size()] == '\t' || rest[tag.size()] == '\r' || rest[tag.size()] == '\n')) {
                return 40;
            }
        }
    }
    // Pages that start with a comment or text still name their root early.
    return FindNoCase(head, "<html") != std::string_view::npos ? 30 : 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    std::size_t from = 0;
    while (true) {
        const auto at = FindNoCase(content, "data:", from);
        if (at == std::string_view::npos) return;
        from = at + 5;
        // Only where a URI can begin: after a quote, "(", "=" or a blank.
        if (at > 0 && !EndsUri(content[at - 1]) && content[at - 1] != '(' && content[at - 1] != '=') continue;
        // The comma must come within kMaxMediaType bytes after "data:", which also keeps the
        // search short on a page with many false matches.
        const auto comma = content.substr(0, from + kMaxMediaType).find(',', from);
        if (comma == std::string_view::npos) continue;
        const std::string_view header = content.substr(from, comma - from);
        // Ordinary text such as "data: one, two" is dropped here, because of the blank before its
        // comma.
        if (header.find_first_of("\"'<> \r\n") != std::string_view::npos) continue;
        std::size_t end = comma + 1;
        while (end < content.size() && !EndsUri(content[end])) ++end;
        // Base64 in attributes is often broken into lines.
        if (FindNoCase(header, ";base64") != std::string_view::npos) {
            // Goes on over the blanks, line breaks and backticks that stopped the first scan.
            while (end < content.size() && content[end] != '"' && content[end] != '\'' && content[end] != ')' &&
                   content[end] != '<' && content[end] != '>') {
                ++end;
            }
        }
        if (StopRequested(context)) return;
        const std::string_view data = content.substr(comma + 1, end - comma - 1);
        MemberBuffer buffer(context, false);
        const bool base64 = FindNoCase(header, ";base64") != std::string_view::npos;
        if (base64) {
            DecodeBase64(data, buffer);
        } else {
            DecodePercent(data, buffer);
        }
        const auto semicolon = header.find(';');
        // "data:image/png;base64,..." is named "data:image/png"; without a semicolon substr takes
        // the whole header.
        const std::string name = "data:" + std::string(header.substr(0, semicolon));
        if (!DeliverMember(context, name, buffer)) return;
        from = end;
    }
}

}  // namespace

const Format kHtmlFormat{"html", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
