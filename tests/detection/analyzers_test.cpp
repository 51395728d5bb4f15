// The heuristic vocabularies and the behaviour analyzer's process list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "detection/behavior_analyzer.h"
#include "detection/heuristic_analyzer.h"

namespace Halvo::Detection {
namespace {

TEST(AnalyzersTest, HeuristicListsKeepTheirSizesOrderAndSpelling) {
    using ::testing::ElementsAre;
    const HeuristicAnalyzer h;
    EXPECT_THAT(h.SuspiciousKeywords(),
                ElementsAre("encrypt", "decrypt", "ransom", "bitcoin", "wallet", "payment", "keylog", "keystroke",
                            "password", "credential", "inject", "shellcode", "payload", "exploit", "backdoor",
                            "rootkit", "cryptonight", "monero", "mining", "hashrate", "stratum"));
    EXPECT_THAT(h.SuspiciousApis(),
                ElementsAre("VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread", "SetWindowsHookEx",
                            "GetAsyncKeyState", "GetForegroundWindow", "CryptEncrypt", "CryptDecrypt",
                            "RegSetValueEx", "RegDeleteKey", "TerminateProcess", "OpenProcess",
                            "ReadProcessMemory", "NtQuerySystemInformation", "ZwQuerySystemInformation"));
    EXPECT_THAT(h.PackerNames(), ElementsAre("UPX", "ASPack", "PECompact", "Themida", "VMProtect", "Armadillo",
                                             "Enigma", "Obsidium", "ExeCryptor"));
}

TEST(AnalyzersTest, SystemProcessesAreTheFiveSystem32Paths) {
    EXPECT_THAT(BehaviorAnalyzer().SystemProcesses(),
                ::testing::ElementsAre(u"C:\\Windows\\System32\\svchost.exe", u"C:\\Windows\\System32\\explorer.exe",
                                       u"C:\\Windows\\System32\\services.exe", u"C:\\Windows\\System32\\lsass.exe",
                                       u"C:\\Windows\\System32\\csrss.exe"));
}

}  // namespace
}  // namespace Halvo::Detection
