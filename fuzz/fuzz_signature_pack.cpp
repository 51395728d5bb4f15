// Signature pack files: any bytes are refused with a reason or read; the
// check digest is made to fit the bytes so that the reader beyond it is
// reached. A pack read writes back to the same bytes, and the loaded set
// answers as a walk over its signatures in order, also when a matcher has
// found which anchors occur.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/signature_pack.h"
#include "detection/portable_matcher.h"
#include "detection/signature_set.h"
#include "platform/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Halvo;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.size() >= 32 && (bytes[0] & 1) == 0) {
        const auto digest = Platform::Sha256Of(std::string_view(bytes).substr(0, bytes.size() - 32));
        std::memcpy(bytes.data() + bytes.size() - 32, digest.data(), 32);
    }
    Common::SignaturePack pack;
    std::string why;
    if (!Common::ParsePack(bytes, pack, why)) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (Common::SerializePack(pack) != bytes) std::abort();
    Detection::SignatureSet::Builder builder;
    builder.Add(pack);
    const auto set = builder.Finish();
    // A content built from the pack's own bytes.
    const std::string_view content = std::string_view(bytes).substr(0, 256);
    std::optional<std::string_view> want;
    for (const auto& b : pack.bodies)
        if (Common::BodyMatches(b.pattern, b.offset, b.target, content)) {
            want = b.name;
            break;
        }
    if (set->FindBody(content, true) != want) std::abort();
    // The same answer from the anchors a matcher watching them found, as a
    // scan finds them beside virus.db's patterns.
    const Detection::PortableMatcher matcher(set->Anchors());
    auto scan = matcher.Begin();
    scan.Watch(0);
    scan.Feed(content);
    if (scan.Finish()) std::abort();  // a watched pattern is never the answer
    if (set->FindBodyAmong(content, true, scan.Watched().Hits()) != want) std::abort();
    return 0;
}
