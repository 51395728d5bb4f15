// The rules by which the engine's objects are protected and the clients of
// its pipe judged: pure functions of what the system tells, so that the
// descriptors and decisions made on Windows can be checked anywhere.
#ifndef HALVO_PLATFORM_ACCESS_RULES_H_
#define HALVO_PLATFORM_ACCESS_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halvo::Platform {

// Mandatory integrity levels, as the relative identifiers of their SIDs.
inline constexpr std::uint32_t kIntegrityLow = 0x1000;
inline constexpr std::uint32_t kIntegrityMedium = 0x2000;
inline constexpr std::uint32_t kIntegrityHigh = 0x3000;
inline constexpr std::uint32_t kIntegritySystem = 0x4000;

// What a token may do, as the pipe server compares its own with a client's.
struct TokenRights {
    std::uint32_t integrity = kIntegrityMedium;
    // The token holds the Administrators group enabled (an elevated
    // administrator, or SYSTEM).
    bool administrator = false;
};

// "low", "medium", "high", "system" (the level at or below `integrity`).
std::string IntegrityName(std::uint32_t integrity);

// Why a client with `client` rights may not act as a server with `server`
// rights does (nullopt when it may): its integrity is below the server's, or
// the server is an administrator and the client is not.
std::optional<std::string> RightsShortfall(const TokenRights& server, const TokenRights& client);

// The SDDL abbreviation of the mandatory label for `integrity` ("LW", "ME",
// "HI", "SI").
std::string_view IntegrityLabel(std::uint32_t integrity);

// The pipe's security descriptor: owned by the server's user `userSid`, a
// protected DACL granting full access to that user, SYSTEM and the
// Administrators only, and a mandatory label at the server's integrity that
// refuses writes (opening for write included) from below it.
std::wstring PipeSecurityDescriptor(std::wstring_view userSid, std::uint32_t integrity);

// The engine's folders below the common application-data folder ("Halvo"
// and all below it), owned by whoever creates them: a protected DACL giving
// SYSTEM and the Administrators full control, the running user `userSid` too
// when the engine runs unelevated (empty `userSid`: it runs elevated), and
// the Users read and execute, each inherited by what the folder holds.
std::wstring EngineFolderDescriptor(std::wstring_view userSid);

// Whether the engine may use a file of its own (config.json, virus.db, the
// history) that `ownerSid` owns: SYSTEM's, the Administrators', or the
// running user's (`userSid`), nobody else's.
bool IsTrustedFileOwner(std::wstring_view ownerSid, std::wstring_view userSid);

// A folder only the engine may enter (the quarantine): an engine running
// elevated (empty `userSid`) gives it to the Administrators, with full
// control for SYSTEM and the Administrators only; an unelevated one to its
// user `userSid`, with full control for that user, SYSTEM and the
// Administrators. Inherited by what the folder holds.
std::wstring PrivateFolderDescriptor(std::wstring_view userSid);

// Whether the engine may keep its own private folder (the quarantine) in a
// folder owned by `ownerSid`. Running elevated (empty `userSid`): only
// SYSTEM's or the Administrators', never a plain user's, not even its own
// user's (what that user owns, the same user's unelevated processes may
// change, and the engine would act on it with an administrator's rights).
// Unelevated: only its own user's (one of the Administrators' it could not
// make private).
bool IsPrivateFolderOwner(std::wstring_view ownerSid, std::wstring_view userSid);

// One entry of a folder's DACL, as the system lists it.
struct AccessEntry {
    bool allow = true;  // else a deny entry
    // INHERIT_ONLY_ACE: the entry is only handed down, not applied here.
    bool inheritOnly = false;
    // OBJECT_INHERIT_ACE: files made in the folder receive it.
    bool inheritedByFiles = false;
    std::uint32_t mask = 0;
    std::wstring sid;  // "S-1-5-18"
};

// Whom, besides the trusted, a folder's DACL lets change what it holds: the
// SID of the first other trustee, nullopt when there is none. An entry
// counts where it applies to the folder itself and grants the removal or
// renaming of its entries (FILE_DELETE_CHILD), a change of its DACL or owner
// (WRITE_DAC, WRITE_OWNER) or everything (GENERIC_ALL); adding new entries
// alone does not count, as folders such as C:\ProgramData let everyone add
// and nobody take away what another made. With `holdsFile` (the folder a
// file is about to be put in), an entry that files made there receive counts
// too when it lets them be written, removed or have their DACL or owner
// changed. Deny entries take away what they name from the SID they name (and
// from every SID, for Everyone's) for the allow entries after them, which is
// how the system reads an ordered DACL. Trusted are SYSTEM, the
// Administrators, TrustedInstaller, CREATOR OWNER and OWNER RIGHTS (the
// folder's owner is judged by its owner check), and `trusted`. `dacl`
// nullopt: the folder has no DACL, so everyone may do anything ("S-1-1-0").
std::optional<std::wstring> OtherWriter(const std::optional<std::vector<AccessEntry>>& dacl,
                                        const std::vector<std::wstring>& trusted, bool holdsFile);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ACCESS_RULES_H_
