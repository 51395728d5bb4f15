// The debugger output channel, as OutputDebugStringA writes to it.
#ifndef HALVO_PLATFORM_DEBUG_OUTPUT_H_
#define HALVO_PLATFORM_DEBUG_OUTPUT_H_

#include <string_view>

namespace Halvo::Platform {

// Writes `text` unchanged to the debugger output.
void OutputDebugText(std::string_view text);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_DEBUG_OUTPUT_H_
