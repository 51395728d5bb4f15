// The program's arguments and console text as UTF-8, whatever the system's
// own encoding of them.
#ifndef HALVO_PLATFORM_COMMAND_LINE_H_
#define HALVO_PLATFORM_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace Halvo::Platform {

// The arguments of the running program, the program's name first, as UTF-8
// (so names of any language reach the program whole). `argc`/`argv` are
// main's; where the system hands them over in its own 8-bit code page, the
// system's wide command line is read instead. Throws std::runtime_error when
// the system cannot give them.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes the console show UTF-8 text written to the standard streams; does
// nothing where that is already so or where no console is attached. On
// Windows the console's own output code page is given back when the program
// ends through exit() or the end of main.
void UseUtf8Console();

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_COMMAND_LINE_H_
