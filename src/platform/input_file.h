// Reading files for scanning.
#ifndef HALVO_PLATFORM_INPUT_FILE_H_
#define HALVO_PLATFORM_INPUT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace Halvo::Platform {

// A regular file opened for sequential reading. FIFOs, sockets and devices
// are refused (operation_not_supported) without being opened, so nothing is
// done to them; folders give is_a_directory. Not shared between threads; the
// handle is closed on destruction.
class InputFile {
public:
    InputFile();
    ~InputFile();
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    [[nodiscard]] std::error_code Open(const std::filesystem::path& path);
    bool IsOpen() const;
    // Size in bytes when the file was opened.
    [[nodiscard]] std::error_code Size(std::uint64_t& size) const;
    // The Windows attribute bits of the open file, as GetFileAttributes
    // (platform/file_attributes.h) gives them for its path; an error when
    // they cannot be read.
    [[nodiscard]] std::error_code Attributes(std::uint32_t& attributes) const;
    // Reads up to `size` bytes at the current position: the number read, 0
    // at the end of the file; nullopt with the system's error when it cannot.
    std::optional<std::size_t> Read(void* buffer, std::size_t size, std::error_code& ec);
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_INPUT_FILE_H_
