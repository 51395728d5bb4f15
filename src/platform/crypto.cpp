// What both systems' cryptography shares: the one-shot digest over the
// incremental one.
#include "platform/crypto.h"

namespace Halvo::Platform {

Sha256Digest Sha256Of(std::string_view data) {
    Sha256 sha;
    sha.Update(data);
    return sha.Finish();
}

}  // namespace Halvo::Platform
