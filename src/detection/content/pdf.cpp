/*
 * Finds streams by scanning the whole file for the keyword "stream" rather than by following the
 * cross-reference table, so a damaged table does not hide them. Run walks the keywords in file
 * order, and Stream settles one stream's dictionary, name and extent, runs its data through the
 * filter chain and delivers the result. Each call of Stream moves both the next search position
 * and previousEnd_ to the end of its data, so the calls must go forward through the file. A false
 * from Stream ends the walk.
 */
#include "detection/content/pdf.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "detection/content/member_buffer.h"
#include "detection/content/text_codecs.h"
#include "detection/content/zlib_inflate.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::size_t kBidWindow = 1024;
// How far before "stream" the object's dictionary is looked for.
constexpr std::size_t kDictionaryWindow = 64 * 1024;
constexpr std::size_t kMaxFilters = 8;

bool IsWhite(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0'; }
bool IsDelimiter(char c) {
    return IsWhite(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' || c == ')' ||
           c == '{' || c == '}' || c == '%';
}

// The names in the dictionary's /Filter entry, in order.
std::vector<std::string> Filters(std::string_view dictionary) {
    std::vector<std::string> filters;
    auto at = dictionary.find("/Filter");
    if (at == std::string_view::npos) return filters;
    at += 7;
    while (at < dictionary.size() && IsWhite(dictionary[at])) ++at;
    const bool array = at < dictionary.size() && dictionary[at] == '[';
    if (array) ++at;
    // One name more than the limit is collected, so that the caller can tell too many filters from
    // exactly eight.
    while (at < dictionary.size() && filters.size() < kMaxFilters + 1) {
        while (at < dictionary.size() && IsWhite(dictionary[at])) ++at;
        if (at >= dictionary.size() || dictionary[at] != '/') break;
        std::size_t end = at + 1;
        while (end < dictionary.size() && !IsDelimiter(dictionary[end])) ++end;
        filters.emplace_back(dictionary.substr(at + 1, end - at - 1));
        at = end;
        if (!array) break;
    }
    return filters;
}

// A direct /Length (not a reference to another object).
std::optional<std::uint64_t> DirectLength(std::string_view dictionary) {
    auto at = dictionary.find("/Length");
    if (at == std::string_view::npos) return std::nullopt;
    at += 7;
    if (at < dictionary.size() && !IsDelimiter(dictionary[at])) return std::nullopt;  // /Length1 etc.
    while (at < dictionary.size() && IsWhite(dictionary[at])) ++at;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    // Fifteen digits cannot overflow the value. A sixteenth is left unread and fails the digit
    // test below, so a longer number counts as no length.
    while (at < dictionary.size() && dictionary[at] >= '0' && dictionary[at] <= '9' && digits < 15) {
        value = value * 10 + static_cast<std::uint64_t>(dictionary[at++] - '0');
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::size_t after = at;
    while (after < dictionary.size() && IsWhite(dictionary[after])) ++after;
    // "12 0 R" is a reference.
    if (after < dictionary.size() && dictionary[after] >= '0' && dictionary[after] <= '9') return std::nullopt;
    return value;
}

// ASCII85: five characters for four bytes, "z" for four zeros, "~>" ends.
const char* DecodeAscii85(std::string_view text, MemberBuffer& out) {
    std::uint64_t group = 0;
    int count = 0;
    std::string chunk;
    for (std::size_t i = 0; i < text.size() && !out.Full(); ++i) {
        const char c = text[i];
        if (IsWhite(c)) continue;
        if (c == '~') break;
        // "z" stands only between groups; inside one it falls through to the malformed case, as it
        // lies above "u".
        if (c == 'z' && count == 0) {
            chunk.append(4, '\0');
        } else if (c >= '!' && c <= 'u') {
            group = group * 85 + static_cast<std::uint64_t>(c - '!');
            if (++count == 5) {
                // Five digits reach 85^5 - 1 = 4437053124, more than 32 bits hold, hence the
                // 64-bit group and this test.
                if (group > UINT32_MAX) return "malformed: ASCII85 data";
                for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(group >> shift));
                group = 0;
                count = 0;
            }
        } else {
            return "malformed: ASCII85 data";
        }
        // Passing on the output in pieces lets the loop's out.Full() test stop a long input early.
        if (chunk.size() >= 8192) {
            out.Append(chunk);
            chunk.clear();
        }
    }
    // A last group of n characters gives n - 1 bytes, after filling up with the highest digit, 84.
    // For "5s" the digits 20 and 82 become 1094984874, whose top byte is 65, "A". A single
    // leftover character gives nothing.
    if (count > 1) {
        for (int k = count; k < 5; ++k) group = group * 85 + 84;
        for (int k = 0; k < count - 1; ++k) chunk.push_back(static_cast<char>(group >> (24 - 8 * k)));
    }
    out.Append(chunk);
    return nullptr;
}

bool IsImageFilter(const std::string& name) {
    return name == "DCTDecode" || name == "DCT" || name == "JPXDecode" || name == "JBIG2Decode" ||
           name == "CCITTFaxDecode" || name == "CCF";
}

class PdfDecoder {
public:
    PdfDecoder(std::string_view content, DecodeContext& context) : content_(content), context_(context) {}

    void Run() {
        // The name anywhere in the file counts. The walk still goes on, so that streams cut short
        // are reported, but no filter is run.
        encrypted_ = content_.find("/Encrypt") != std::string_view::npos;
        if (encrypted_) ReportPartial(context_, "", "encrypted");
        std::size_t from = 0;
        while (true) {
            const auto at = content_.find("stream", from);
            if (at == std::string_view::npos) return;
            // A rejected match must not be found again; Stream later overwrites this with the end
            // of the data.
            from = at + 6;
            // "stream" as a keyword: not the end of "endstream", and followed
            // by the line break before the data.
            if (at >= 3 && content_.substr(at - 3, 3) == "end") continue;
            std::size_t data = at + 6;
            if (data < content_.size() && content_[data] == '\r') ++data;
            if (data < content_.size() && content_[data] == '\n') ++data;
            if (data == at + 6) continue;
            if (StopRequested(context_)) return;
            if (!Stream(at, data, from)) return;
        }
    }

private:
    // One stream whose keyword is at `keyword` and data begins at `data`.
    // `next` receives where the search for the next stream goes on.
    bool Stream(std::size_t keyword, std::size_t data, std::size_t& next) {
        // The dictionary lies between the previous stream's end and this
        // one, so that no byte is searched for two streams' dictionaries.
        std::size_t windowStart = keyword > kDictionaryWindow ? keyword - kDictionaryWindow : 0;
        // Capping previousEnd_ at the keyword keeps the subtraction below from wrapping.
        windowStart = std::max(windowStart, std::min(previousEnd_, keyword));
        const std::string_view before = content_.substr(windowStart, keyword - windowStart);
        // The last " obj" is the one nearest the stream; without one, the whole window serves as
        // the dictionary.
        const auto obj = before.rfind(" obj");
        const std::string_view dictionary = obj == std::string_view::npos ? before : before.substr(obj);
        const std::string name = ObjectName(before, obj);

        std::size_t end = std::string_view::npos;
        // The stated length is believed only when "endstream" follows it within 32 bytes with
        // nothing but blanks and line breaks between. With data at 100 and a length of 5, the word
        // is looked for from 105. Otherwise the first "endstream" after the data decides.
        if (const auto length = DirectLength(dictionary); length && *length <= content_.size() - data) {
            const auto tail = content_.substr(data + static_cast<std::size_t>(*length), 32);
            const auto word = tail.find("endstream");
            if (word != std::string_view::npos && tail.substr(0, word).find_first_not_of(" \r\n\t") == std::string_view::npos) {
                end = data + static_cast<std::size_t>(*length);
            }
        }
        bool cut = false;
        if (end == std::string_view::npos) {
            end = content_.find("endstream", data);
            if (end == std::string_view::npos) {
                end = content_.size();
                cut = true;
            }
            // The line break before "endstream" is not data.
            if (end > data && content_[end - 1] == '\n') --end;
            if (end > data && content_[end - 1] == '\r') --end;
        }
        // The search resumes before "endstream", whose inner "stream" Run then rejects. As end is
        // never below data, the walk moves forward.
        next = end;
        previousEnd_ = end;
        const std::string_view raw = content_.substr(data, end - data);
        if (cut) ReportPartial(context_, name, "cut short");

        const auto filters = Filters(dictionary);
        if (filters.empty() || encrypted_) return true;  // plain bytes, or none we could decode: scanned as they are
        if (filters.size() > kMaxFilters) {
            ReportPartial(context_, name, "malformed: too many filters");
            return true;
        }
        std::string current(raw);
        for (const auto& filter : filters) {
            // An image codec anywhere in the chain means that no member is delivered, even if
            // earlier filters have already run.
            if (IsImageFilter(filter)) return true;
            MemberBuffer out(context_, true);
            const char* problem = nullptr;
            if (filter == "FlateDecode" || filter == "Fl") {
                problem = InflateMember(current, true, out, context_);
            } else if (filter == "ASCIIHexDecode" || filter == "AHx") {
                // Without a ">" find gives npos, and substr then takes all of the text.
                DecodeHexDigits(current.substr(0, current.find('>')), out);
            } else if (filter == "ASCII85Decode" || filter == "A85") {
                problem = DecodeAscii85(current, out);
            } else {
                ReportPartial(context_, name, "unsupported filter " + filter);
                return true;
            }
            if (StopRequested(context_)) return false;
            // A stream the file cuts short was reported so above.
            if (problem != nullptr && !(cut && std::string_view(problem) == "cut short")) ReportPartial(context_, name, problem);
            // A full buffer is delivered as it stands, and the filters that remain are skipped.
            if (out.Full()) return DeliverMember(context_, name, out);
            current = out.Bytes();
        }
        MemberBuffer decoded(context_, false);
        decoded.Append(current);
        return DeliverMember(context_, name, decoded);
    }

    // "obj 12" from "12 0 obj" before the dictionary, or empty.
    static std::string ObjectName(std::string_view before, std::size_t obj) {
        if (obj == std::string_view::npos) return {};
        std::size_t at = obj;
        while (at > 0 && IsWhite(before[at - 1])) --at;
        while (at > 0 && before[at - 1] >= '0' && before[at - 1] <= '9') --at;  // generation
        while (at > 0 && IsWhite(before[at - 1])) --at;
        std::size_t end = at;
        while (at > 0 && before[at - 1] >= '0' && before[at - 1] <= '9' && end - at < 10) --at;
        if (at == end) return {};
        return "obj " + std::string(before.substr(at, end - at));
    }

    std::string_view content_;
    DecodeContext& context_;
    bool encrypted_ = false;
    // Offset where the last stream's data ended; the lower bound for the next dictionary window.
    std::size_t previousEnd_ = 0;
};

// The marker may follow other bytes, but must lie wholly within the first 1024.
int Bid(std::string_view content) { return content.substr(0, kBidWindow).find("%PDF-") != std::string_view::npos ? 80 : 0; }

void Decode(std::string_view content, DecodeContext& context) { PdfDecoder(content, context).Run(); }

}  // namespace

const Format kPdfFormat{"pdf", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
