/*
 * Creates a folder with any missing parents, an existing folder being no error, and reports no
 * foreign owner.
 */
#include "platform/engine_folder.h"

namespace Halvo::Platform {

std::error_code CreateEngineFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return ec;
}

std::optional<std::string> ForeignOwner(const std::filesystem::path&) { return std::nullopt; }

}  // namespace Halvo::Platform
