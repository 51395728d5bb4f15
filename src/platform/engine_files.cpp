#include "platform/engine_files.h"

#include "platform/engine_files_system.h"

namespace Halvo::Platform {

std::string StateFileErrorText(std::error_code ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) return "is a link, which is not followed";
    if (ec == std::errc::operation_not_supported) return "is not a regular file";
    if (ec == std::errc::is_a_directory) return "is a folder";
    if (ec == std::errc::file_too_large) return "is larger than the engine reads";
    return ec.message();
}

std::error_code ReadStateFile(const std::filesystem::path& path, std::size_t limit, std::string& content) {
    content.clear();
    std::error_code ec;
    const StateFileSystem::ReaderPtr reader = StateFileSystem::OpenForReading(path, ec);
    if (!reader) return ec;
    if (const auto size = StateFileSystem::SizeOf(*reader); size && *size > 0) {
        // Refused by its size before a byte is read.
        if (*size > limit) return std::make_error_code(std::errc::file_too_large);
        content.reserve(static_cast<std::size_t>(*size));
    }
    // Read in steps until the end, or one byte past the limit: a file that
    // grows while it is read cannot take more than the limit.
    char chunk[1 << 16];
    for (;;) {
        const std::optional<std::size_t> n = StateFileSystem::ReadSome(*reader, chunk, sizeof chunk, ec);
        if (!n || *n == 0) break;
        if (content.size() + *n > limit) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        content.append(chunk, *n);
    }
    if (ec) {
        content.clear();
        content.shrink_to_fit();
    }
    return ec;
}

}  // namespace Halvo::Platform
