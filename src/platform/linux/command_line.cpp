// On Linux the arguments are the bytes main was given; file names are bytes
// too, so they pass unchanged (valid UTF-8 or not).
#include "platform/command_line.h"

namespace Halvo::Platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void UseUtf8Console() {}

}  // namespace Halvo::Platform
