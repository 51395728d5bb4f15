// main's argv holds the arguments in the ANSI code page, which loses every
// character outside it; the wide command line holds them whole.
#include "platform/command_line.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/text.h"
#include "platform/win32/windows_api.h"

#include <shellapi.h>

namespace Halvo::Platform {

std::vector<std::string> CommandLineArguments(int, char**) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) throw std::runtime_error("the command line cannot be read");
    std::vector<std::string> out;
    try {
        out.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i)
            out.push_back(Utf16ToUtf8(reinterpret_cast<const char16_t*>(wide[i])));
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return out;
}

namespace {

// The console's output code page before UseUtf8Console changed it; 0 when
// it did not.
UINT previousOutputPage = 0;

// The console outlives the program: it gets its own code page back.
void RestoreConsolePage() {
    if (previousOutputPage != 0) ::SetConsoleOutputCP(previousOutputPage);
}

}  // namespace

void UseUtf8Console() {
    const UINT current = ::GetConsoleOutputCP();  // 0 without a console
    if (current == 0 || current == CP_UTF8) return;
    if (!::SetConsoleOutputCP(CP_UTF8)) return;
    if (previousOutputPage == 0) {
        previousOutputPage = current;
        std::atexit(RestoreConsolePage);
    }
}

}  // namespace Halvo::Platform
