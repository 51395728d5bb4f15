// The rules by which the engine's objects are protected and the clients of
// its pipe judged: pure functions of what the system tells, so that the
// descriptors and decisions made on Windows can be checked anywhere.
#ifndef HALVO_PLATFORM_ACCESS_RULES_H_
#define HALVO_PLATFORM_ACCESS_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ACCESS_RULES_H_
