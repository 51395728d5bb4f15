/*
 * Fills the port and address sets from fixed literals, clearing each first so that a repeated call
 * leaves the same contents.
 */
#include "protection/network_protection.h"

namespace Halvo::Protection {

void NetworkProtection::LoadLists() {
    servicePorts_.clear();
    for (std::int32_t port : {80, 443, 21, 22, 25, 587, 110, 995, 143, 993, 53, 3389, 3306, 5432, 27017})
        servicePorts_.insert(port);
    blockedIps_.clear();
    blockedIps_.insert(u"192.0.2.1");
    blockedIps_.insert(u"198.51.100.1");
}

}  // namespace Halvo::Protection
