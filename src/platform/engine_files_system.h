// What reading a state file asks of each system: the regular file opened
// without following a link, its size, and its bytes in pieces. The bounded
// read itself (engine_files.cpp) is written once over these. Private to the
// platform layer.
#ifndef HALVO_PLATFORM_ENGINE_FILES_SYSTEM_H_
#define HALVO_PLATFORM_ENGINE_FILES_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace Halvo::Platform::StateFileSystem {

// A state file open for reading; closed on destruction.
struct Reader;
struct ReaderCloser {
    void operator()(Reader* reader) const;
};
using ReaderPtr = std::unique_ptr<Reader, ReaderCloser>;

// Opens the regular file `path` names, with the refusals of ReadStateFile.
ReaderPtr OpenForReading(const std::filesystem::path& path, std::error_code& ec);

// The file's size as it was opened, where the system tells it.
std::optional<std::uint64_t> SizeOf(Reader& reader);

// Reads up to `size` bytes: the number read, 0 at the end; nullopt with the
// system's error when it cannot.
std::optional<std::size_t> ReadSome(Reader& reader, char* buffer, std::size_t size, std::error_code& ec);

}  // namespace Halvo::Platform::StateFileSystem

#endif  // HALVO_PLATFORM_ENGINE_FILES_SYSTEM_H_
