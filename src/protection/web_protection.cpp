#include "protection/web_protection.h"

namespace Halvo::Protection {

// Host names are placeholders under the reserved .invalid and .example
// domains, so that no real site is named in the build.
void WebProtection::LoadLists() {
    phishingKeywords_ = {"login",  "signin",  "account",   "verify",    "update", "secure",
                         "banking", "paypal", "amazon",    "microsoft", "apple",  "password",
                         "suspended", "locked", "confirm", "urgent"};
    suspiciousTlds_ = {".tk",  ".ml",    ".ga",   ".cf",       ".gq",     ".xyz", ".top",
                       ".work", ".click", ".link", ".download", ".racing", ".bid"};
    urlShorteners_ = {"short1.example", "short2.example", "short3.example",
                      "short4.example", "short5.example", "short6.example",
                      "short7.example", "short8.example", "short9.example"};
}

void WebProtection::LoadDomainLists() {
    maliciousDomains_.clear();
    maliciousDomains_.insert({"malware-host1.invalid", "malware-host2.invalid",
                              "malware-host3.invalid"});
    phishingDomains_.clear();
    phishingDomains_.insert({"signin-bigbank.invalid", "account-bigshop.invalid",
                             "payment-bigpay.invalid"});
}

}  // namespace Halvo::Protection
