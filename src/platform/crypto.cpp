// What both systems' cryptography shares: the one-shot digests over the
// incremental ones, the digests' lengths.
#include "platform/crypto.h"

namespace Halvo::Platform {

Sha256Digest Sha256Of(std::string_view data) {
    Sha256 sha;
    sha.Update(data);
    return sha.Finish();
}

std::string DigestOf(DigestKind kind, std::string_view data) {
    Digest digest(kind);
    digest.Update(data);
    return digest.Finish();
}

std::size_t DigestLength(DigestKind kind) {
    switch (kind) {
        case DigestKind::Md5: return 16;
        case DigestKind::Sha1: return 20;
        case DigestKind::Sha256: return 32;
    }
    return 0;
}

}  // namespace Halvo::Platform
