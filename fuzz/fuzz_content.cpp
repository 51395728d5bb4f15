// The whole content layer on arbitrary bytes: recognition, every format,
// recursion and the limits, with a matcher that reads every member byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detection/content/content_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Detection::Content;
    Limits limits;
    limits.maxTotalBytes = 8 << 20;
    limits.maxMemberBytes = 2 << 20;
    limits.maxMembers = 1000;
    limits.timeLimitMs = 2000;
    ContentScanner scanner(limits, [](std::string_view bytes, std::string& name) {
        if (bytes.find("FUZZ-MARKER") == std::string_view::npos) return false;
        name = "Marker";
        return true;
    });
    const Outcome outcome = scanner.Scan(std::string_view(reinterpret_cast<const char*>(data), size));
    if (outcome.infected && outcome.virusName != "Marker") __builtin_trap();
    return 0;
}
