/*
 * Turns the error codes that refuse a state file into fixed phrases; any other code yields the
 * message of its own category.
 */
#include "platform/state_file.h"

namespace Halvo::Platform {

std::string StateFileErrorText(std::error_code ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "is a link, which is not followed";
    if (ec == std::errc::operation_not_supported) return "is not a regular file";
    if (ec == std::errc::is_a_directory) return "is a folder";
    if (ec == std::errc::file_too_large) return "is larger than the engine reads";
    return ec.message();
}

}  // namespace Halvo::Platform
