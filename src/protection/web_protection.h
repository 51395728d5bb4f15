// Reference lists for judging web addresses.
#ifndef HALVO_PROTECTION_WEB_PROTECTION_H_
#define HALVO_PROTECTION_WEB_PROTECTION_H_

#include <set>
#include <string>
#include <vector>

namespace Halvo::Protection {

// Lists are empty until the engine runs LoadLists and LoadDomainLists right
// after construction; read-only afterwards. No operation consults them.
class WebProtection {
public:
    // Replaces phishingKeywords, suspiciousTlds and urlShorteners.
    void LoadLists();
    // Refills maliciousDomains, then phishingDomains.
    void LoadDomainLists();

    const std::set<std::string>& MaliciousDomains() const { return maliciousDomains_; }
    const std::set<std::string>& PhishingDomains() const { return phishingDomains_; }
    const std::vector<std::string>& PhishingKeywords() const { return phishingKeywords_; }
    const std::vector<std::string>& SuspiciousTlds() const { return suspiciousTlds_; }
    const std::vector<std::string>& UrlShorteners() const { return urlShorteners_; }

private:
    std::set<std::string> maliciousDomains_;
    std::set<std::string> phishingDomains_;
    std::vector<std::string> phishingKeywords_;
    std::vector<std::string> suspiciousTlds_;
    std::vector<std::string> urlShorteners_;
};

}  // namespace Halvo::Protection

#endif  // HALVO_PROTECTION_WEB_PROTECTION_H_
