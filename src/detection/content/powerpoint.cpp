/*
 * Walks the stream as a flat run of records, each an eight-byte header and a body, and delivers
 * every embedded object record it reaches as a numbered member. Compressed bodies are inflated
 * first, others are passed on as they are. Running out of records is a normal end and returns
 * true; only a requested stop or a refused delivery returns false.
 */
#include "detection/content/powerpoint.h"

#include <cstdint>

#include "detection/content/bounded_reader.h"
#include "detection/content/member_buffer.h"
#include "detection/content/zlib_inflate.h"

namespace Halvo::Detection::Content {
namespace {

constexpr std::uint16_t kExOleObjStg = 0x1011;
constexpr std::uint16_t kContainerVersion = 0xF;
constexpr std::size_t kRecordHeader = 8;

}  // namespace

bool DeliverPowerPointObjects(std::string_view stream, const std::string& streamName, DecodeContext& context) {
    std::size_t at = 0;
    int objects = 0;
    // Each step moves past a record's header at least, so the walk ends;
    // containers are entered by reading on into their children.
    while (stream.size() - at >= kRecordHeader) {
        // The low four bits are the version, the upper twelve the instance: 0x0010 is version 0,
        // instance 1, so compressed.
        const std::uint16_t versionAndInstance = LoadU16Le(stream, at);
        const std::uint16_t type = LoadU16Le(stream, at + 2);
        const std::uint32_t length = LoadU32Le(stream, at + 4);
        const std::size_t body = at + kRecordHeader;
        if ((versionAndInstance & 0xF) == kContainerVersion) {
            at = body;
            continue;
        }
        if (type == kExOleObjStg) {
            if (StopRequested(context)) return false;
            const std::string name = streamName + "/object" + std::to_string(++objects);
            // Comparing with the room left, rather than adding length to body, cannot overflow.
            const bool cut = length > stream.size() - body;
            const auto data = stream.substr(body, cut ? stream.size() - body : length);
            if (cut) ReportPartial(context, name, "cut short");
            MemberBuffer out(context, true);
            // Instance 1: a 32-bit decoded size, then zlib data.
            if ((versionAndInstance >> 4) == 1) {
                if (data.size() < 4) {
                    ReportPartial(context, name, "malformed: object record");
                } else if (const char* problem = InflateMember(data.substr(4), false, out, context);
                           problem != nullptr && !(cut && std::string_view(problem) == "cut short")) {
                    ReportPartial(context, name, problem);
                }
            } else {
                out.Append(data);
            }
            // Delivery follows even a reported problem, with whatever bytes were decoded.
            if (!DeliverMember(context, name, out)) return false;
        }
        // A record that runs past the end has no successor to find.
        if (length > stream.size() - body) break;
        at = body + length;
    }
    return true;
}

}  // namespace Halvo::Detection::Content
