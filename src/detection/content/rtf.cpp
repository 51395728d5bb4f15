#include "detection/content/rtf.h"

#include <string>

#include "detection/content/member_buffer.h"
#include "detection/content/ole_native.h"
#include "detection/content/text_codecs.h"

namespace Halvo::Detection::Content {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The next "\objdata" control word at or after `from` (not a longer word
// that begins with it), or npos.
std::size_t FindObjdata(std::string_view text, std::size_t from) {
    constexpr std::string_view kWord = "\\objdata";
    while (true) {
        const auto at = text.find(kWord, from);
        if (at == std::string_view::npos) return at;
        const auto end = at + kWord.size();
        if (end >= text.size() || !IsLetter(text[end])) return at;
        from = at + 1;
    }
}

// The hex digits of the group "\objdata" opens, up to the brace that closes
// it: nested groups and control words in between (which writers of hostile
// files put there to break naive readers) are passed over. `end` receives
// where the group ends.
std::string CollectHex(std::string_view text, std::size_t from, std::size_t& end, bool& closed) {
    std::string hex;
    int depth = 0;
    closed = false;
    std::size_t i = from;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth < 0) {
                closed = true;
                ++i;
                break;
            }
        } else if (c == '\\') {
            ++i;
            if (i < text.size() && IsLetter(text[i])) {
                while (i < text.size() && IsLetter(text[i])) ++i;
                if (i < text.size() && text[i] == '-') ++i;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
                if (i < text.size() && text[i] == ' ') ++i;
                continue;
            }
        } else if (IsHex(c) && depth == 0) {
            hex.push_back(c);
        }
        ++i;
    }
    end = i;
    return hex;
}

bool DeliverObject(std::string_view decoded, std::size_t index, DecodeContext& context) {
    const std::string objectName = "object" + std::to_string(index);
    MemberBuffer buffer(context, false);
    const auto object = ParseOle1Object(decoded);
    if (!object) {
        buffer.Append(decoded);
        return DeliverMember(context, objectName, buffer);
    }
    if (object->className == "Package") {
        if (const auto file = ParsePackage(object->nativeData)) {
            const std::string name = objectName + "/" + (file->name.empty() ? "package" : file->name);
            if (file->cut || object->nativeCut) ReportPartial(context, name, "cut short");
            buffer.Append(file->data);
            return DeliverMember(context, name, buffer);
        }
    }
    const std::string name = objectName + "/" + (object->className.empty() ? "native" : object->className);
    if (object->nativeCut) ReportPartial(context, name, "cut short");
    buffer.Append(object->nativeData);
    return DeliverMember(context, name, buffer);
}

int Bid(std::string_view content) {
    // Word opens files that begin "{\rt" as RTF, so hostile files do too.
    return content.starts_with("{\\rt") ? 85 : 0;
}

void Decode(std::string_view content, DecodeContext& context) {
    std::size_t index = 0;
    for (auto at = FindObjdata(content, 0); at != std::string_view::npos; at = FindObjdata(content, at)) {
        if (StopRequested(context)) return;
        ++index;
        std::size_t end = 0;
        bool closed = false;
        const std::string hex = CollectHex(content, at + 8, end, closed);
        at = end;
        MemberBuffer decoded(context, false);
        DecodeHexDigits(hex, decoded);
        const std::string name = "object" + std::to_string(index);
        if (!closed) ReportPartial(context, name, "cut short");
        if (decoded.Full()) {
            if (!DeliverMember(context, name, decoded)) return;
            continue;
        }
        if (!DeliverObject(decoded.Bytes(), index, context)) return;
    }
}

}  // namespace

const Format kRtfFormat{"rtf", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
