// The command pipe as the engine serves it and its clients speak it.
#ifndef HALVO_COMMON_PIPE_PROTOCOL_H_
#define HALVO_COMMON_PIPE_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Halvo::Common {

// The engine's command pipe.
inline constexpr std::u16string_view kPipeName = u"\\\\.\\pipe\\HalvoEngine";

// Longest request message the server reads; a longer one is not answered.
inline constexpr std::size_t kMaxRequestBytes = 4095;

// The start of the "error" of a scan answered by an engine that holds no
// signatures: {"error":"No signatures loaded: <why>","success":false}.
inline constexpr std::string_view kNoSignaturesError = "No signatures loaded";
// The start of the engine's own text for that state (the scan error of the
// extension exports, the warning of getHealth and HalvoEngine_GetWarnings),
// HALVO_NO_SIGNATURES_TEXT of the public header.
inline constexpr std::string_view kNoSignaturesText = "no signatures are loaded";

// The "lastScan" text of getHealth: local time "YYYY-MM-DD HH:MM:SS" of
// `seconds` since 1970-01-01 UTC. The server sends the text of 0 while no
// scan has finished.
std::string LastScanText(std::int64_t seconds);

// True when `text` is the "lastScan" of an engine that has finished no scan.
bool IsNeverScannedText(std::string_view text);

}  // namespace Halvo::Common

#endif  // HALVO_COMMON_PIPE_PROTOCOL_H_
