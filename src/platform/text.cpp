/*
 * Converts between UTF-8 and UTF-16, one code point at a time through DecodeUtf8 and AppendUtf8.
 * The conversions differ mainly in what they do with malformed input: TryUtf8ToUtf16 gives up with
 * nullopt, Utf8ToUtf16 turns that into an exception, and Utf16ToUtf8 and SanitizeUtf8 put U+FFFD
 * in its place. Utf16UnitsToUtf8 and WidenBytes map each unit or byte by itself and reject
 * nothing.
 */
#include "platform/text.h"

#include <stdexcept>

namespace Halvo::Platform {
namespace {

// Decodes one code point starting at `i`; returns false for an invalid
// sequence. On success `i` is advanced past it.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        ++i;
        return true;
    }
    size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // Callers keep `i` below the size, so the subtraction can't wrap; a sequence cut off by the
    // end of the text is invalid.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out = cp;
    i += len;
    return true;
}

// Checks nothing, so a surrogate passed in comes out as three bytes. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::optional<std::u16string> TryUtf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        if (!DecodeUtf8(utf8, i, cp)) return std::nullopt;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
    auto wide = TryUtf8ToUtf16(utf8);
    if (!wide) throw std::range_error("invalid UTF-8");
    return std::move(*wide);
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // Joins a pair into one code point and skips its second half; a surrogate without a
            // partner falls to the branch below.
            u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        AppendUtf8(out, u);
    }
    return out;
}

std::string Utf16UnitsToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    // Pairs are not joined: each half becomes three bytes of its own, a form DecodeUtf8 refuses.
    for (char16_t u : utf16) AppendUtf8(out, u);
    return out;
}

std::string SanitizeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t start = i;
        char32_t cp;
        if (DecodeUtf8(bytes, i, cp)) {
            out.append(bytes.substr(start, i - start));
        } else {
            AppendUtf8(out, 0xFFFD);
            // A failed decode leaves `i` alone, so just one byte is skipped and decoding resumes
            // at the next: E2 82 41 gives two U+FFFD and then "A".
            i = start + 1;
        }
    }
    return out;
}

std::u16string WidenBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    // Without the unsigned step, a byte such as E9 would be sign-extended to FFE9 where char is
    // signed, instead of becoming 00E9.
    for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace Halvo::Platform
