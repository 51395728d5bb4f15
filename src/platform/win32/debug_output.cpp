// Debugger output through OutputDebugStringA.
#include "platform/debug_output.h"

#include <string>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

void OutputDebugText(std::string_view text) {
    // The call takes a NUL-terminated text; one inside `text` would end it
    // early, so the text goes in pieces between them.
    std::string piece;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            piece.assign(text.substr(start, end - start));
            ::OutputDebugStringA(piece.c_str());
        }
        start = end + 1;
    }
}

}  // namespace Halvo::Platform
