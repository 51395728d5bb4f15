// The gzip format alone on arbitrary bytes: every member it hands over lies
// within the limits it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detection/content/content_format.h"
#include "detection/content/formats.h"

// Decodes each input whatever the bid said, so the decoder also meets bytes that are not gzip; the
// callbacks read what it hands over and trap on a broken rule.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Detection::Content;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    (void)kGzipFormat.bid(content);
    DecodeContext context;
    context.maxMemberBytes = 1 << 20;
    context.maxCompressionRatio = 1000;
    unsigned members = 0;
    // Volatile keeps the compiler from dropping the loops below, so each byte of a view is really
    // read.
    volatile unsigned char sum = 0;
    context.member = [&](std::string_view name, std::string_view bytes) {
        // Exactly 1,048,576 bytes pass; one more traps. The ratio limit is not checked here.
        if (bytes.size() > context.maxMemberBytes) __builtin_trap();
        for (char c : name) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        for (char c : bytes) sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        // The 9,999th member still returns true, the 10,000th false.
        return ++members < 10000;
    };
    context.partial = [&](std::string_view, std::string_view reason) {
        if (reason.empty()) __builtin_trap();
    };
    context.stopRequested = [] { return false; };
    kGzipFormat.decode(content, context);
    return 0;
}
