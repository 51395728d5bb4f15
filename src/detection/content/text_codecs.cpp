/*
 * Turns base64, quoted-printable, hex digits and percent escapes back into bytes, and compares and
 * searches text without regard to ASCII case. The decoders scan their text once and push each byte
 * through a ChunkedAppend, which passes them to the caller's MemberBuffer up to 8192 at a time.
 * When Put returns false the buffer wants no more and the decoder returns early. Nothing is kept
 * from one call to the next.
 */
#include "detection/content/text_codecs.h"

#include <array>
#include <string>

namespace Halvo::Detection::Content {
namespace {

constexpr int kNotBase64 = -1;
constexpr int kPad = -2;

// Both alphabets share one table, so text that mixes them decodes too. Padding has a value of its
// own because it closes a group, while other foreign bytes are skipped.
constexpr std::array<int, 256> Base64Table() {
    std::array<int, 256> table{};
    for (auto& entry : table) entry = kNotBase64;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    table['='] = kPad;
    return table;
}
constexpr auto kBase64 = Base64Table();

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes outside A to Z pass unchanged whatever the locale, so lowered text keeps its length and
// offsets.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Appends in chunks rather than byte by byte.
class ChunkedAppend {
public:
    explicit ChunkedAppend(MemberBuffer& out) : out_(out) {}
    // Hands over the last, partly filled chunk on every return path of a decoder, so the
    // MemberBuffer must outlive the sink.
    ~ChunkedAppend() { Flush(); }
    bool Put(char c) {
        chunk_[used_++] = c;
        // Flush sets used_ back to 0 once the chunk is full, which keeps the next write in range.
        // A refusal by the buffer therefore shows only when a chunk fills.
        return used_ < chunk_.size() || Flush();
    }
    bool Flush() {
        const bool more = out_.Append(std::string_view(chunk_.data(), used_));
        used_ = 0;
        return more;
    }
    bool Full() const { return out_.Full(); }

private:
    MemberBuffer& out_;
    std::array<char, 8192> chunk_{};
    std::size_t used_ = 0;
};

}  // namespace

void DecodeBase64(std::string_view text, MemberBuffer& out) {
    ChunkedAppend sink(out);
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = kBase64[static_cast<unsigned char>(c)];
        if (value == kNotBase64) continue;
        if (value == kPad) {
            // A group cut by padding yields the whole bytes it holds.
            if (count == 2 && !sink.Put(static_cast<char>(bits >> 4))) return;
            // Three characters hold 18 bits, the low 2 of them filler: "TWE=" gives 79236, where
            // >> 10 leaves 77 ("M") and the low byte of >> 2 is 97 ("a").
            if (count == 3 && (!sink.Put(static_cast<char>(bits >> 10)) || !sink.Put(static_cast<char>(bits >> 2)))) return;
            bits = 0;
            count = 0;
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            if (!sink.Put(static_cast<char>(bits >> 16)) || !sink.Put(static_cast<char>(bits >> 8)) ||
                !sink.Put(static_cast<char>(bits))) {
                return;
            }
            bits = 0;
            count = 0;
        }
    }
    // Text without padding can end inside a group. A single leftover character holds only 6 bits,
    // less than a byte, and is dropped.
    if (count == 2) sink.Put(static_cast<char>(bits >> 4));
    if (count == 3 && sink.Put(static_cast<char>(bits >> 10))) sink.Put(static_cast<char>(bits >> 2));
}

void DecodeQuotedPrintable(std::string_view text, MemberBuffer& out) {
    ChunkedAppend sink(out);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Both digits must lie inside the text; "=41" gives 4 * 16 + 1 = 65.
            if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
                if (!sink.Put(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])))) return;
                i += 2;
                continue;
            }
            // A soft line break: "=" then optional blanks then the line's end.
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
            if (j == text.size()) return;
            if (text[j] == '\n' || text[j] == '\r') {
                if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
                // Stops on the last byte of the line end, since the loop's own step moves past it.
                i = j;
                continue;
            }
        }
        if (!sink.Put(c)) return;
    }
}

std::size_t DecodeHexDigits(std::string_view text, MemberBuffer& out) {
    ChunkedAppend sink(out);
    std::size_t digits = 0;
    int high = -1;
    for (const char c : text) {
        const int value = HexValue(c);
        if (value < 0) continue;
        ++digits;
        // A high of -1 means no digit is waiting for its partner, so "4 1" still makes 65. The
        // count includes an unpaired digit: "414" returns 3 after one byte.
        if (high < 0) {
            high = value;
            continue;
        }
        if (!sink.Put(static_cast<char>(high * 16 + value))) return digits;
        high = -1;
    }
    return digits;
}

void DecodePercent(std::string_view text, MemberBuffer& out) {
    ChunkedAppend sink(out);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it, as in "100%", takes the other branch and is
        // copied.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            if (!sink.Put(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])))) return;
            i += 2;
        } else if (!sink.Put(text[i])) {
            return;
        }
    }
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = Lower(c);
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

// The needle must not be empty, as its first character is read up front to spare most full
// comparisons. The result counts from the start of the text, not from `from`.
std::size_t FindNoCase(std::string_view text, std::string_view needle, std::size_t from) {
    if (needle.size() > text.size()) return std::string_view::npos;
    const char first = Lower(needle[0]);
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        if (Lower(text[i]) == first && StartsWithNoCase(text.substr(i), needle)) return i;
    }
    return std::string_view::npos;
}

}  // namespace Halvo::Detection::Content
