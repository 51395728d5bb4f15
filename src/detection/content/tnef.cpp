/*
 * Recognises a TNEF stream by its signature and hands out the data of its attachments. Decode
 * walks a flat run of attributes, each a level, an id, a length, a value and a checksum. Nothing
 * marks an attachment's end, so its title and data are held until the next attachment, the end of
 * the stream or damage forces delivery.
 */
#include "detection/content/tnef.h"

#include <cstdint>
#include <string>

#include "detection/content/bounded_reader.h"
#include "detection/content/member_buffer.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::string_view kSignature("\x78\x9F\x3E\x22", 4);
constexpr std::uint8_t kMessageLevel = 1;
constexpr std::uint8_t kAttachmentLevel = 2;
// Attribute ids (type in the high word, id in the low word).
constexpr std::uint32_t kAttachRenderData = 0x00069002;  // starts each attachment
constexpr std::uint32_t kAttachTitle = 0x00018010;
constexpr std::uint32_t kAttachData = 0x0006800F;

int Bid(std::string_view content) { return content.starts_with(kSignature) && content.size() >= 6 ? 90 : 0; }

void Decode(std::string_view content, DecodeContext& context) {
    BoundedReader reader(content);
    if (!reader.Skip(6)) return ReportPartial(context, "", "cut short");  // signature, key
    std::string title;
    std::string_view data;
    bool haveData = false;
    // Clears haveData first, so a second call delivers nothing twice. The title is read at
    // delivery, so one that comes after the data still names it.
    auto deliver = [&]() {
        if (!haveData) return true;
        haveData = false;
        MemberBuffer buffer(context, false);
        buffer.Append(data);
        return DeliverMember(context, title, buffer);
    };
    // Writers leave a stray byte or two after the last attribute: fewer
    // bytes than an attribute's header hold nothing to examine.
    while (reader.Left() >= 9) {
        if (StopRequested(context)) return;
        const auto level = reader.U8();
        const auto id = reader.U32Le();
        const auto length = reader.U32Le();
        if (!level || !id || !length) return ReportPartial(context, "", "cut short");
        if (*level != kMessageLevel && *level != kAttachmentLevel) {
            deliver();
            return ReportPartial(context, "", "malformed: attribute level");
        }
        const bool cut = *length > reader.Left();
        // Never asks for more than is left, so the Take can be dereferenced: a stated length of
        // 100 with 40 bytes left takes 40 and sets cut.
        const auto value = *reader.Take(cut ? reader.Left() : *length);
        if (*level == kAttachmentLevel) {
            if (*id == kAttachRenderData) {
                if (!deliver()) return;
                title.clear();
            } else if (*id == kAttachTitle) {
                title.assign(value.substr(0, value.find('\0')));
            } else if (*id == kAttachData) {
                // Data that follows other data without a new start attribute must not overwrite
                // what is still pending.
                if (!deliver()) return;
                data = value;
                haveData = true;
            }
        }
        // Checked only after the value is stored, so the part of an attachment that did arrive is
        // delivered.
        if (cut) {
            ReportPartial(context, title, "cut short");
            deliver();
            return;
        }
        if (!reader.Skip(2)) {  // checksum
            ReportPartial(context, title, "cut short");
            deliver();
            return;
        }
    }
    // No start attribute follows the last attachment, so it is delivered here.
    deliver();
}

}  // namespace

const Format kTnefFormat{"tnef", &Bid, &Decode};

}  // namespace Halvo::Detection::Content
