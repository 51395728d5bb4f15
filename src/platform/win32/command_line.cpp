// main's argv holds the arguments in the ANSI code page, which loses every
// character outside it; the wide command line holds them whole.
#include "platform/command_line.h"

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

void UseUtf8Console() {
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace Halvo::Platform
