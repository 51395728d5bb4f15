// Replacing a file's content so that a crash leaves the old or the new
// content, whole.
#ifndef HALVO_PLATFORM_ATOMIC_FILE_H_
#define HALVO_PLATFORM_ATOMIC_FILE_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path` (then syncs the folder). On failure the temporary
// file is removed, `path` is left as it was, and the error is returned.
[[nodiscard]] std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// As WriteFileAtomically, but puts the file in place only where `path` does
// not exist yet; an existing file is left alone and file_exists returned.
[[nodiscard]] std::error_code CreateFileAtomically(const std::filesystem::path& path, std::string_view content);

// As CreateFileAtomically, for a secret: the file is readable by its owner
// alone where files carry permission bits of their own (0600); on Windows it
// takes the rights its folder hands down, so keep it in a folder of the
// owner's.
[[nodiscard]] std::error_code CreatePrivateFileAtomically(const std::filesystem::path& path, std::string_view content);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ATOMIC_FILE_H_
