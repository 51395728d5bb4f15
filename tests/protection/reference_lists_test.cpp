// The web and network reference lists.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protection/network_protection.h"
#include "protection/web_protection.h"

namespace Halvo::Protection {
namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What could break: a second load adding every entry again, an entry lost
// or added, a host name that is a real domain (every one must be under a
// reserved name) or not a plain lower-case host name.
TEST(ReferenceListsTest, LoadingTwiceKeepsEachEntryOnceAndHostsAreReservedNames) {
    WebProtection web;
    NetworkProtection network;
    for (int pass = 0; pass < 2; ++pass) {
        web.LoadLists();
        web.LoadDomainLists();
        network.LoadLists();
    }
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {web.PhishingKeywords().size(), 16}, {web.SuspiciousTlds().size(), 13}, {web.UrlShorteners().size(), 9},
        {web.MaliciousDomains().size(), 3},  {web.PhishingDomains().size(), 3}, {network.BlockedIps().size(), 2},
        {network.ServicePorts().size(), 15}};
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i].first, sizes[i].second) << "list " << i;
    for (const auto* list : {&web.PhishingKeywords(), &web.SuspiciousTlds(), &web.UrlShorteners()})
        EXPECT_EQ(std::set<std::string>(list->begin(), list->end()).size(), list->size());

    std::vector<std::string> hosts(web.UrlShorteners());
    hosts.insert(hosts.end(), web.MaliciousDomains().begin(), web.MaliciousDomains().end());
    hosts.insert(hosts.end(), web.PhishingDomains().begin(), web.PhishingDomains().end());
    for (const std::string& host : hosts) {
        EXPECT_TRUE(EndsWith(host, ".invalid") || EndsWith(host, ".example")) << host;
        for (char c : host) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << host;
    }
}

}  // namespace
}  // namespace Halvo::Protection
