// A standard stream is a terminal when it is a console: only a console
// handle has a console mode.
#include "platform/terminal.h"

#include "platform/win32/windows_api.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace Halvo::Platform {
namespace {

HANDLE StreamHandle(StandardStream stream) {
    return ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StandardStream stream) {
    const HANDLE h = StreamHandle(stream);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns(StandardStream stream) {
    if (!IsTerminal(stream)) return 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(StreamHandle(stream), &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

void SetStandardInputBinary() { (void)::_setmode(::_fileno(stdin), _O_BINARY); }

}  // namespace Halvo::Platform
