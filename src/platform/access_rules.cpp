#include "platform/access_rules.h"

namespace Halvo::Platform {

std::string IntegrityName(std::uint32_t integrity) {
    if (integrity >= kIntegritySystem) return "system";
    if (integrity >= kIntegrityHigh) return "high";
    if (integrity >= kIntegrityMedium) return "medium";
    if (integrity >= kIntegrityLow) return "low";
    return "untrusted";
}

std::optional<std::string> RightsShortfall(const TokenRights& server, const TokenRights& client) {
    if (client.integrity < server.integrity)
        return "the client runs at " + IntegrityName(client.integrity) + " integrity, below the server's " +
               IntegrityName(server.integrity);
    if (server.administrator && !client.administrator)
        return "the server runs as an administrator and the client does not (run it elevated)";
    return std::nullopt;
}

std::string_view IntegrityLabel(std::uint32_t integrity) {
    if (integrity >= kIntegritySystem) return "SI";
    if (integrity >= kIntegrityHigh) return "HI";
    if (integrity >= kIntegrityMedium) return "ME";
    return "LW";
}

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

bool IsTrustedFileOwner(std::wstring_view ownerSid, std::wstring_view userSid) {
    return ownerSid == L"S-1-5-18" || ownerSid == L"S-1-5-32-544" || (!userSid.empty() && ownerSid == userSid);
}

}  // namespace Halvo::Platform
