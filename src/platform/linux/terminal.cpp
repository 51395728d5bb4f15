/*
 * Tells whether standard output or error is a terminal and how wide it is, with 0 columns when the
 * size cannot be read, as for a pipe.
 */
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace Halvo::Platform {
namespace {

int Descriptor(StandardStream stream) {
    return stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(StandardStream stream) { return isatty(Descriptor(stream)) == 1; }

int TerminalColumns(StandardStream stream) {
    winsize size{};
    if (ioctl(Descriptor(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void SetStandardInputBinary() {}  // POSIX streams have no text mode

}  // namespace Halvo::Platform
