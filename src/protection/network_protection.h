// Reference lists for network traffic: blocked addresses and service ports.
#ifndef HALVO_PROTECTION_NETWORK_PROTECTION_H_
#define HALVO_PROTECTION_NETWORK_PROTECTION_H_

#include <cstdint>
#include <set>
#include <string>

namespace Halvo::Protection {

// Sets are empty until the engine runs LoadLists right after construction;
// read-only afterwards. No operation consults them.
class NetworkProtection {
public:
    void LoadLists();

    const std::set<std::u16string>& BlockedIps() const { return blockedIps_; }
    const std::set<std::int32_t>& ServicePorts() const { return servicePorts_; }

private:
    std::set<std::u16string> blockedIps_;
    std::set<std::int32_t> servicePorts_;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_NETWORK_PROTECTION_H_
