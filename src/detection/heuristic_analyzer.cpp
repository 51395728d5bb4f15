/*
 * Fills the three vocabularies in the constructor's initializer list; nothing here changes them
 * later.
 */
#include "detection/heuristic_analyzer.h"

namespace Halvo::Detection {

// Each object gets its own copies of the strings. The keywords are written in lower case while the
// API and packer names keep mixed case, so a caller that compares them has to settle letter case
// itself.
HeuristicAnalyzer::HeuristicAnalyzer()
    : suspiciousKeywords_{"encrypt", "decrypt",  "ransom",     "bitcoin",  "wallet",   "payment",
                          "keylog",  "keystroke", "password",  "credential", "inject", "shellcode",
                          "payload", "exploit",  "backdoor",   "rootkit",  "cryptonight", "monero",
                          "mining",  "hashrate", "stratum"},
      suspiciousApis_{"VirtualAllocEx",   "WriteProcessMemory", "CreateRemoteThread",
                      "SetWindowsHookEx", "GetAsyncKeyState",   "GetForegroundWindow",
                      "CryptEncrypt",     "CryptDecrypt",       "RegSetValueEx",
                      "RegDeleteKey",     "TerminateProcess",   "OpenProcess",
                      "ReadProcessMemory", "NtQuerySystemInformation", "ZwQuerySystemInformation"},
      packerNames_{"UPX",       "ASPack",  "PECompact", "Themida",   "VMProtect",
                   "Armadillo", "Enigma",  "Obsidium",  "ExeCryptor"} {}

}  // namespace Halvo::Detection
