// The web and network reference lists.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protection/network_protection.h"
#include "protection/web_protection.h"

namespace Halvo::Protection {
namespace {

using ::testing::ElementsAre;

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(WebProtectionTest, ListsHoldTheirEntriesOnceEvenWhenLoadedTwice) {
    WebProtection web;
    EXPECT_TRUE(web.PhishingKeywords().empty());
    EXPECT_TRUE(web.MaliciousDomains().empty());
    for (int pass = 0; pass < 2; ++pass) {
        web.LoadLists();
        web.LoadDomainLists();
        EXPECT_EQ(web.PhishingKeywords().size(), 16u);
        EXPECT_EQ(web.SuspiciousTlds().size(), 13u);
        EXPECT_EQ(web.UrlShorteners().size(), 9u);
        EXPECT_EQ(web.MaliciousDomains().size(), 3u);
        EXPECT_EQ(web.PhishingDomains().size(), 3u);
    }
    EXPECT_THAT(web.PhishingKeywords(),
                ElementsAre("login", "signin", "account", "verify", "update", "secure", "banking", "paypal",
                            "amazon", "microsoft", "apple", "password", "suspended", "locked", "confirm",
                            "urgent"));
    EXPECT_THAT(web.SuspiciousTlds(), ElementsAre(".tk", ".ml", ".ga", ".cf", ".gq", ".xyz", ".top", ".work",
                                                  ".click", ".link", ".download", ".racing", ".bid"));
}

TEST(WebProtectionTest, HostNamesAreLowerCasePlainNamesUnderReservedDomains) {
    WebProtection web;
    web.LoadLists();
    web.LoadDomainLists();
    std::vector<std::string> hosts(web.UrlShorteners());
    hosts.insert(hosts.end(), web.MaliciousDomains().begin(), web.MaliciousDomains().end());
    hosts.insert(hosts.end(), web.PhishingDomains().begin(), web.PhishingDomains().end());
    for (const std::string& host : hosts) {
        EXPECT_TRUE(EndsWith(host, ".invalid") || EndsWith(host, ".example")) << host;
        EXPECT_TRUE(std::none_of(host.begin(), host.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || c == '/' || c == ':';
        })) << host;
    }
}

TEST(NetworkProtectionTest, SetsHoldTheirEntriesInOrderEvenWhenLoadedTwice) {
    NetworkProtection network;
    EXPECT_TRUE(network.ServicePorts().empty());
    network.LoadLists();
    network.LoadLists();
    EXPECT_THAT(network.BlockedIps(), ElementsAre(u"192.0.2.1", u"198.51.100.1"));
    EXPECT_THAT(network.ServicePorts(), ElementsAre(21, 22, 25, 53, 80, 110, 143, 443, 587, 993, 995, 3306,
                                                    3389, 5432, 27017));
}

}  // namespace
}  // namespace Halvo::Protection
