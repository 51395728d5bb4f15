// Whether the standard streams are terminals, and how wide a terminal is;
// standard input read as bytes.
#ifndef HALVO_PLATFORM_TERMINAL_H_
#define HALVO_PLATFORM_TERMINAL_H_

namespace Halvo::Platform {

enum class StandardStream { Output, Error };

// True when the stream is connected to a terminal (not a file, pipe or
// socket).
bool IsTerminal(StandardStream stream);

// The width of the terminal behind `stream` in columns, or 0 when it is no
// terminal or does not say.
int TerminalColumns(StandardStream stream);

// From this call on, the C library's stdin hands out the bytes as they came:
// on Windows it otherwise reads in text mode, which turns CR LF into LF and
// ends at a Ctrl+Z byte. Nothing to do on POSIX.
void SetStandardInputBinary();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_TERMINAL_H_
