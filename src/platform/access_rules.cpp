/*
 * Turns integrity levels and SIDs into SDDL text, and judges rights, file owners and DACLs by
 * comparing plain values. The name and label helpers feed the shortfall message and the pipe's
 * descriptor, and the DACL scan relies on a fixed list of well-known SIDs plus the caller's own.
 * No state is kept between calls, so they may come in any order.
 */
#include "platform/access_rules.h"

#include <algorithm>
#include <map>

namespace Halvo::Platform {

// Tested from the highest level down, so a value between two levels takes the lower name: 0x2100
// gives "medium".
std::string IntegrityName(std::uint32_t integrity) {
    if (integrity >= kIntegritySystem) return "system";
    if (integrity >= kIntegrityHigh) return "high";
    if (integrity >= kIntegrityMedium) return "medium";
    if (integrity >= kIntegrityLow) return "low";
    return "untrusted";
}

std::optional<std::string> RightsShortfall(const TokenRights& server, const TokenRights& client) {
    // Integrity is compared first, so a client that fails both tests is told about its integrity
    // alone.
    if (client.integrity < server.integrity)
        return "the client runs at " + IntegrityName(client.integrity) + " integrity, below the server's " +
               IntegrityName(server.integrity);
    if (server.administrator && !client.administrator)
        return "the server runs as an administrator and the client does not (run it elevated)";
    return std::nullopt;
}

// Unlike IntegrityName there is no step below low: everything under 0x2000, 0 included, gets "LW".
std::string_view IntegrityLabel(std::uint32_t integrity) {
    if (integrity >= kIntegritySystem) return "SI";
    if (integrity >= kIntegrityHigh) return "HI";
    if (integrity >= kIntegrityMedium) return "ME";
    return "LW";
}

// `userSid` must not be empty: it is written as the owner and as a trustee without a check.
std::wstring PipeSecurityDescriptor(std::wstring_view userSid, std::uint32_t integrity) {
    const std::wstring user(userSid);
    std::wstring sddl = L"O:" + user + L"D:P";
    for (const std::wstring& who : {user, std::wstring(L"SY"), std::wstring(L"BA")})
        sddl += L"(A;;GA;;;" + who + L")";
    const std::string_view label = IntegrityLabel(integrity);
    sddl += L"S:(ML;;NW;;;" + std::wstring(label.begin(), label.end()) + L")";
    return sddl;
}

std::wstring EngineFolderDescriptor(std::wstring_view userSid) {
    // OICI: inherited by files and folders below.
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!userSid.empty()) sddl += L"(A;OICI;FA;;;" + std::wstring(userSid) + L")";
    sddl += L"(A;OICI;0x1200a9;;;BU)";  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
    return sddl;
}

// Without the emptiness test, an unknown (empty) owner would equal an empty `userSid` and pass.
bool IsTrustedFileOwner(std::wstring_view ownerSid, std::wstring_view userSid) {
    return ownerSid == L"S-1-5-18" || ownerSid == L"S-1-5-32-544" || (!userSid.empty() && ownerSid == userSid);
}

// The owner named here is one that IsPrivateFolderOwner accepts for the same `userSid`.
std::wstring PrivateFolderDescriptor(std::wstring_view userSid) {
    if (userSid.empty()) return L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const std::wstring user(userSid);
    return L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

bool IsPrivateFolderOwner(std::wstring_view ownerSid, std::wstring_view userSid) {
    if (userSid.empty()) return ownerSid == L"S-1-5-18" || ownerSid == L"S-1-5-32-544";
    return ownerSid == userSid;
}

namespace {

constexpr std::uint32_t kFileWriteData = 0x2;     // FILE_WRITE_DATA (FILE_ADD_FILE on folders)
constexpr std::uint32_t kFileAppendData = 0x4;    // FILE_APPEND_DATA
constexpr std::uint32_t kFileDeleteChild = 0x40;  // FILE_DELETE_CHILD
constexpr std::uint32_t kDelete = 0x10000;
constexpr std::uint32_t kWriteDac = 0x40000;
constexpr std::uint32_t kWriteOwner = 0x80000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;

// Adding files and GENERIC_WRITE are left out, since neither lets a trustee remove or rename what
// others put in the folder.
constexpr std::uint32_t kChangesFolder = kFileDeleteChild | kWriteDac | kWriteOwner | kGenericAll;
constexpr std::uint32_t kChangesFile =
    kFileWriteData | kFileAppendData | kDelete | kWriteDac | kWriteOwner | kGenericAll | kGenericWrite;

constexpr std::wstring_view kEveryone = L"S-1-1-0";

// Compares exact text, so SIDs must come in the "S-1-..." form, not as SDDL abbreviations such as
// "SY".
bool WellKnownTrusted(std::wstring_view sid) {
    return sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == L"S-1-3-0" || sid == L"S-1-3-4" ||
           sid == L"S-1-5-80-956008885-3418522649-1831038044-1850103286-3221658184";
}

}  // namespace

std::optional<std::wstring> OtherWriter(const std::optional<std::vector<AccessEntry>>& dacl,
                                        const std::vector<std::wstring>& trusted, bool holdsFile) {
    // A missing DACL differs from an empty one, which grants nothing and ends in nullopt.
    if (!dacl) return std::wstring(kEveryone);
    // What the deny entries met so far take away, for the folder itself and
    // for the files it hands entries down to.
    std::map<std::wstring, std::uint32_t> deniedHere, deniedToFiles;
    const auto denied = [](const std::map<std::wstring, std::uint32_t>& from, const std::wstring& sid) {
        std::uint32_t out = 0;
        if (const auto it = from.find(sid); it != from.end()) out |= it->second;
        if (const auto it = from.find(std::wstring(kEveryone)); it != from.end()) out |= it->second;
        // Everything denied takes away every right, GENERIC_ALL included.
        if ((out & kGenericAll) != 0) out = 0xFFFFFFFFu;
        return out;
    };
    for (const AccessEntry& e : *dacl) {
        if (!e.allow) {
            if (!e.inheritOnly) deniedHere[e.sid] |= e.mask;
            if (e.inheritedByFiles) deniedToFiles[e.sid] |= e.mask;
            continue;
        }
        if (WellKnownTrusted(e.sid) || std::find(trusted.begin(), trusted.end(), e.sid) != trusted.end()) continue;
        // For example, allowing 0x1F01FF after denying 0xC0040 to the same SID leaves no bit of
        // kChangesFolder, so the scan goes on; after denying just 0x40, 0xC0000 remains and the
        // SID is returned.
        if (!e.inheritOnly && (e.mask & ~denied(deniedHere, e.sid) & kChangesFolder) != 0) return e.sid;
        // Inherit-only entries are judged here too. A mask of 0x2 passes the folder test above but
        // counts here, as it lets the new file be written.
        if (holdsFile && e.inheritedByFiles && (e.mask & ~denied(deniedToFiles, e.sid) & kChangesFile) != 0)
            return e.sid;
    }
    return std::nullopt;
}

}  // namespace Halvo::Platform
