// The descriptors the engine gives its pipe and folders, and how it judges a
// pipe client's token and the owner of its files.
#include "platform/access_rules.h"

#include <cwchar>

#include <gtest/gtest.h>

namespace Halvo::Platform {
namespace {

// Checks the access decisions as plain functions over values and text, so no pipe, folder or token
// is opened. Rights are compared to give a refusal message or nothing, descriptors are built as
// SDDL strings and compared whole or by their ending, and owners are judged by SID. The last test
// evaluates access lists entry by entry to name a user outside the trusted ones who could change a
// folder or a file in it.
TEST(AccessRulesTest, AClientNeedsTheServersIntegrityAndAdministratorship) {
    struct Case {
        TokenRights server;
        TokenRights client;
        const char* refusal;  // nullptr: allowed
    };
    // When both integrity and administratorship fall short, as with a medium client of a high
    // server, the message is about integrity, so that is checked first. A client with more rights
    // than the server passes.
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
        // The result is empty when the client is allowed; value_or below turns that into
        // "allowed", so a missing refusal fails with a readable message.
        const auto refusal = RightsShortfall(c.server, c.client);
        if (c.refusal == nullptr)
            EXPECT_FALSE(refusal) << *refusal;
        else
            EXPECT_EQ(refusal.value_or("allowed"), c.refusal);
    }
}

TEST(AccessRulesTest, ThePipeIsLabelledAtTheServersIntegrity) {
    // D:P blocks entries inherited from above, and the label's NW stops processes of lower
    // integrity from writing, whatever the access list grants them.
    EXPECT_EQ(PipeSecurityDescriptor(L"S-1-5-21-1-2-3-1001", kIntegrityHigh),
              L"O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NW;;;HI)");
    // For SYSTEM the user's entry and the fixed SY entry name the same account; the repeat is
    // kept, not merged.
    EXPECT_EQ(PipeSecurityDescriptor(L"S-1-5-18", kIntegritySystem),
              L"O:S-1-5-18D:P(A;;GA;;;S-1-5-18)(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NW;;;SI)");
    EXPECT_TRUE(PipeSecurityDescriptor(L"S-1-5-21-9", kIntegrityMedium).ends_with(L")S:(ML;;NW;;;ME)"));
}

TEST(AccessRulesTest, EngineFoldersAreClosedToUsersButTheRunningOne) {
    // Elevated: SYSTEM and the Administrators change them, the Users read.
    EXPECT_EQ(EngineFolderDescriptor(L""), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
    // The running user's entry is added before the one for Users, and the rest stays the same.
    // OICI hands each entry down to files and subfolders.
    EXPECT_EQ(EngineFolderDescriptor(L"S-1-5-21-7"),
              L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-7)(A;OICI;0x1200a9;;;BU)");
}

TEST(AccessRulesTest, OnlySystemTheAdministratorsAndTheRunningUserOwnTrustedFiles) {
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-18", L"S-1-5-21-7"));
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-32-544", L""));
    // An ordinary account passes only by matching the running user: the SID ending in 7 is
    // accepted here, and the one ending in 8 is refused below.
    EXPECT_TRUE(IsTrustedFileOwner(L"S-1-5-21-7", L"S-1-5-21-7"));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-21-8", L"S-1-5-21-7"));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-21-8", L""));
    EXPECT_FALSE(IsTrustedFileOwner(L"S-1-5-32-545", L"S-1-5-21-7"));  // Users
}

TEST(AccessRulesTest, TheQuarantineFolderBelongsToTheAdministratorsOrToTheUnelevatedUser) {
    // The two SIDs differ only in their last digit, so a comparison of the account's domain part
    // alone would take one for the other.
    const std::wstring ana = L"S-1-5-21-1-2-3-1001", bob = L"S-1-5-21-1-2-3-1002";
    // Unlike the engine folders, these have no entry for Users, so other accounts cannot even read
    // them.
    EXPECT_EQ(PrivateFolderDescriptor(L""), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(PrivateFolderDescriptor(ana),
              L"O:" + ana + L"D:P(A;OICI;FA;;;" + ana + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    // A host that changes users meets a store made by another one.
    struct Case {
        const wchar_t* made;  // by the owner of the store
        std::wstring owner;
        const wchar_t* usedBy;
        std::wstring user;  // empty: elevated
        bool taken;
    };
    // A folder's owner can rewrite its access list, so a store ana made unelevated is refused to
    // her own elevated host and to the service. It works the other way too: unelevated, she does
    // not take one the Administrators own.
    const Case cases[] = {
        {L"an elevated host", L"S-1-5-32-544", L"the service (SYSTEM)", L"", true},
        {L"the service", L"S-1-5-18", L"another elevated administrator", L"", true},
        {L"ana unelevated", ana, L"ana elevated", L"", false},
        {L"ana unelevated", ana, L"the service", L"", false},
        {L"ana unelevated", ana, L"ana unelevated", ana, true},
        {L"ana unelevated", ana, L"bob unelevated", bob, false},
        {L"an elevated host", L"S-1-5-32-544", L"ana unelevated", ana, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsPrivateFolderOwner(c.owner, c.user), c.taken)
            << std::string(c.made, c.made + std::wcslen(c.made)) << " -> "
            << std::string(c.usedBy, c.usedBy + std::wcslen(c.usedBy));
}

TEST(AccessRulesTest, AFolderOthersMayChangeIsToldByItsDacl) {
    const std::wstring ana = L"S-1-5-21-1-2-3-1001", bob = L"S-1-5-21-1-2-3-1002";
    constexpr std::uint32_t kFull = 0x1f01ff, kModify = 0x1301bf, kReadExecute = 0x1200a9;
    // allow, inherit only, inherited by files, mask, SID
    const AccessEntry sy{true, false, true, kFull, L"S-1-5-18"}, ba{true, false, true, kFull, L"S-1-5-32-544"};
    struct Case {
        const char* what;
        // No list and an empty list are opposites: without a list everyone has full access, so the
        // writer is S-1-1-0, while an empty one grants nothing.
        std::optional<std::vector<AccessEntry>> dacl;
        // True when the folder is to hold the file itself, false when it is only on the way to it.
        // Entries that files inherit count only when it is true: the same kind of inherit-only
        // kModify entry gives no writer for the drive's root on the way, but S-1-5-11 when the
        // root holds the file.
        bool holdsFile;
        std::optional<std::wstring> writer;
    };
    // Either 0x40 or 0x40000 on the folder is enough to make a writer. kModify has neither, so a
    // public folder passes on the way. Entries apply in order: a denial stops a later grant but
    // not an earlier one, and a denial that files do not inherit leaves bob able to change the
    // file.
    const Case cases[] = {
        {"a user's own folder", std::vector{sy, ba, AccessEntry{true, false, true, kFull, ana}}, true, std::nullopt},
        {"another user's folder", std::vector{sy, ba, AccessEntry{true, false, true, kFull, bob}}, false, bob},
        // C:\ : the users may add folders there, and what they add is
        // theirs to change, but not what others put there.
        {"a drive's root on the way",
         std::vector{sy, ba, AccessEntry{true, false, true, kReadExecute, L"S-1-5-32-545"},
                     AccessEntry{true, true, true, kModify, L"S-1-5-11"},
                     AccessEntry{true, false, false, 0x4, L"S-1-5-11"}},
         false, std::nullopt},
        {"a drive's root to hold the file",
         std::vector{sy, ba, AccessEntry{true, true, true, kModify, L"S-1-5-11"}}, true, L"S-1-5-11"},
        // A public folder: everyone interactive may change what is in it.
        {"a public folder on the way", std::vector{sy, ba, AccessEntry{true, false, true, kModify, L"S-1-5-4"}},
         false, std::nullopt},
        {"a public folder to hold the file", std::vector{sy, ba, AccessEntry{true, false, true, kModify, L"S-1-5-4"}},
         true, L"S-1-5-4"},
        // A shared temporary folder: anyone adds, only the creator changes.
        {"a shared temporary folder",
         std::vector{sy, ba, AccessEntry{true, false, false, 0x100026, L"S-1-5-32-545"},
                     AccessEntry{true, true, true, kFull, L"S-1-3-0"}},
         true, std::nullopt},
        {"a folder whose entries everyone may remove",
         std::vector{sy, AccessEntry{true, false, false, 0x40 | kReadExecute, L"S-1-1-0"}}, false, L"S-1-1-0"},
        {"a folder whose DACL the users may rewrite", std::vector{sy, AccessEntry{true, false, false, 0x40000, L"S-1-5-32-545"}},
         false, L"S-1-5-32-545"},
        {"GENERIC_ALL handed down only", std::vector{sy, AccessEntry{true, true, true, 0x10000000, bob}}, false,
         std::nullopt},
        {"no DACL at all", std::nullopt, false, L"S-1-1-0"},
        {"an empty DACL", std::vector<AccessEntry>{}, true, std::nullopt},
        // Deny entries first, as the system orders them.
        {"denied to everyone before it is allowed",
         std::vector{AccessEntry{false, false, true, 0x10000000, L"S-1-1-0"}, AccessEntry{true, false, true, kFull, bob}},
         true, std::nullopt},
        {"denied to the user for the folder only",
         std::vector{AccessEntry{false, false, false, 0xd0040, bob}, AccessEntry{true, false, true, kFull, bob}}, true,
         bob},
        {"denied after it was allowed", std::vector{AccessEntry{true, false, true, kFull, bob}, AccessEntry{false, false, true, kFull, bob}},
         false, bob},
        {"the file's owner, trusted by name", std::vector{sy, AccessEntry{true, false, true, kFull, L"S-1-5-21-9"}}, true,
         std::nullopt},
    };
    // The braced list holds the SIDs trusted for this call, ana and the file's owner; full control
    // for either is no finding.
    for (const Case& c : cases)
        EXPECT_EQ(OtherWriter(c.dacl, {ana, L"S-1-5-21-9"}, c.holdsFile), c.writer) << c.what;
}

}  // namespace
}  // namespace Halvo::Platform
