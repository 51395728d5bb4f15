// The child of report_manager_test on Windows: with its known folders below
// HALVO_KILL_FOLDERS (the test's own), it adds entries to the report history,
// which saves at every hundredth, until it is killed. Once the history is
// loaded it creates the file named by HALVO_KILL_READY.
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/known_folders.h"
#include "platform/testing.h"
#include "reporting/report_manager.h"

namespace {

std::u16string Variable(const wchar_t* name) {
    const wchar_t* value = ::_wgetenv(name);
    return value == nullptr ? std::u16string() : std::u16string(value, value + std::wcslen(value));
}

}  // namespace

int main() {
    using namespace Halvo;
    const std::u16string folders = Variable(L"HALVO_KILL_FOLDERS");
    const std::u16string ready = Variable(L"HALVO_KILL_READY");
    if (folders.empty() || ready.empty()) return 2;
    Platform::TestHooks::SetKnownFolderBase(folders);
    Reporting::ReportManager manager;
    std::ofstream(std::filesystem::path(ready)).put('1');
    Reporting::ReportEntry e;
    e.type = "DatabaseUpdate";
    e.message = "Virus database updated";
    e.severity = "Info";
    for (std::int64_t i = 0;; ++i) {
        e.timestamp = i;
        manager.AddReport(e);
    }
}
