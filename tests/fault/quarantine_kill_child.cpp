// The child of quarantine_kill_test on Windows: quarantines and restores the
// file named by HALVO_KILL_FILE, with the quarantine at HALVO_KILL_QUARANTINE,
// until it is killed. Once its quarantine is open it creates the file named by
// HALVO_KILL_READY, so that the kill can be timed from there.
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "protection/quarantine_manager.h"

namespace {

std::u16string Variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr ? std::u16string() : std::u16string(value, value + std::wcslen(value));
}

}  // namespace

int main() {
    using namespace Halvo;
    const std::u16string file = Variable(L"HALVO_KILL_FILE");
    const std::u16string ready = Variable(L"HALVO_KILL_READY");
    Infra::QuarantineSettings settings;
    settings.quarantinePath = Variable(L"HALVO_KILL_QUARANTINE");
    settings.maxQuarantineSize = 1024;
    settings.autoDeleteDays = 30;
    if (file.empty() || ready.empty() || settings.quarantinePath.empty()) return 2;
    Protection::QuarantineManager manager;
    if (!manager.Initialize(settings)) return 3;
    std::ofstream(std::filesystem::path(ready)).put('1');
    const std::filesystem::path native(file);
    for (;;) {
        const auto q = manager.Quarantine(file, native, true, nullptr);
        if (!q.success) return 4;
        if (!manager.Restore(q.entry.id, u"", {}, false).success) return 5;
    }
}
