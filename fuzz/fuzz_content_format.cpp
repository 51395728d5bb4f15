// One content format's decode on arbitrary bytes: built once per format,
// with HALVO_FUZZ_FORMAT naming it. Members are read whole (so that a view
// past its bytes shows), and the decode must keep to the member limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "detection/content/binhex.h"
#include "detection/content/cab.h"
#include "detection/content/chm.h"
#include "detection/content/cpio.h"
#include "detection/content/rar.h"
#include "detection/content/sevenzip.h"
#include "detection/content/szdd.h"
#include "detection/content/tnef.h"
#include "detection/content/bzip2.h"
#include "detection/content/html.h"
#include "detection/content/mail.h"
#include "detection/content/ole2.h"
#include "detection/content/pdf.h"
#include "detection/content/rtf.h"
#include "detection/content/uuencode.h"
#include "detection/content/formats.h"
#include "detection/content/xz.h"

#if HALVO_FUZZ_LIBRARY_ARCHIVE
// libarchive sizes some buffers from the header fields it reads and handles
// an allocation that fails; what such a reservation costs in resident memory
// is what the run's RSS limit checks. So allocations may fail here as they
// may in the product, rather than end the run.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char limit[] = "-malloc_limit_mb=1048576";
    arguments.insert(arguments.begin() + 1, limit);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo::Detection::Content;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const Format& format = HALVO_FUZZ_FORMAT;
    if (format.bid(content) < 0 || format.bid(content) > 100) std::abort();
    DecodeContext context;
    context.maxMemberBytes = 1u << 20;
    context.maxCompressionRatio = 100;
    unsigned members = 0;
    context.member = [&](std::string_view name, std::string_view bytes) {
        if (bytes.size() > context.maxMemberBytes) std::abort();
        volatile unsigned sum = 0;
        for (const char c : bytes) sum = sum + static_cast<unsigned char>(c);
        for (const char c : name) sum = sum + static_cast<unsigned char>(c);
        return ++members < 1000;
    };
    context.partial = [](std::string_view, std::string_view reason) {
        if (reason.empty()) std::abort();
    };
    context.stopRequested = [] { return false; };
    format.decode(content, context);
    return 0;
}
