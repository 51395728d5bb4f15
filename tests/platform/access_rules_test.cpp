// The descriptors the engine gives its pipe and folders, and how it judges a
// pipe client's token and the owner of its files.
#include "platform/access_rules.h"

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

TEST(AccessRulesTest, AClientNeedsTheServersIntegrityAndAdministratorship) {
    struct Case {
        TokenRights server;
        TokenRights client;
        const char* refusal;  // nullptr: allowed
    };
    const Case cases[] = {
        {{kIntegrityMedium, false}, {kIntegrityMedium, false}, nullptr},
        {{kIntegrityHigh, true}, {kIntegrityHigh, true}, nullptr},
        {{kIntegrityHigh, true}, {kIntegritySystem, true}, nullptr},
        {{kIntegrityMedium, false}, {kIntegrityHigh, true}, nullptr},
        // The same user unelevated beside an elevated server.
        {{kIntegrityHigh, true}, {kIntegrityMedium, false},
         "the client runs at medium integrity, below the server's high"},
        {{kIntegrityMedium, false}, {kIntegrityLow, false}, "the client runs at low integrity, below the server's medium"},
        {{kIntegritySystem, true}, {kIntegrityHigh, true}, "the client runs at high integrity, below the server's system"},
        // High integrity without the Administrators group enabled.
        {{kIntegrityHigh, true}, {kIntegrityHigh, false},
         "the server runs as an administrator and the client does not (run it elevated)"},
    };
    for (const Case& c : cases) {
        const auto refusal = RightsShortfall(c.server, c.client);
        if (c.refusal == nullptr)
            EXPECT_FALSE(refusal) << *refusal;
        else
            EXPECT_EQ(refusal.value_or("allowed"), c.refusal);
    }
}

TEST(AccessRulesTest, ThePipeIsLabelledAtTheServersIntegrity) {
    EXPECT_EQ(PipeSecurityDescriptor(L"S-1-5-21-1-2-3-1001", kIntegrityHigh),
              L"O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NW;;;HI)");
    EXPECT_EQ(PipeSecurityDescriptor(L"S-1-5-18", kIntegritySystem),
              L"O:S-1-5-18D:P(A;;GA;;;S-1-5-18)(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NW;;;SI)");
    EXPECT_TRUE(PipeSecurityDescriptor(L"S-1-5-21-9", kIntegrityMedium).ends_with(L")S:(ML;;NW;;;ME)"));
}

TEST(AccessRulesTest, EngineFoldersAreClosedToUsersButTheRunningOne) {
    // Elevated: SYSTEM and the Administrators change them, the Users read.
    EXPECT_EQ(EngineFolderDescriptor(L""), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    EXPECT_EQ(EngineFolderDescriptor(L"S-1-5-21-7"),
              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-7)(A;OICI;0x1200a9;;;BU)");
}

TEST(AccessRulesTest, OnlySystemTheAdministratorsAndTheRunningUserOwnTrustedFiles) {
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-18", L"S-1-5-21-7"));
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-32-544", L""));
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-21-7", L"S-1-5-21-7"));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-21-8", L"S-1-5-21-7"));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-21-8", L""));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-32-545", L"S-1-5-21-7"));  // Users
}

}  // namespace
}  // namespace Halvo::Platform
