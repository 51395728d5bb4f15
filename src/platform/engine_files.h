// The engine's own files (log, configuration, report history, signature
// database, caches): used only where their name is itself a regular file.
//
// Someone who can write into the engine's folders might put a link, a FIFO or
// a device where one of these files belongs. Following the link would make
// the engine read or append to a file the link names; opening a FIFO would
// wait for a writer that never comes; a device may never end. So a name that
// is a link is refused rather than followed, anything but a regular file is
// refused without acting on it, and reads are bounded.
#ifndef HALVO_PLATFORM_ENGINE_FILES_H_
#define HALVO_PLATFORM_ENGINE_FILES_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// How a line of the engine's text files (its log) ends on this system: CR LF
// on Windows, LF elsewhere.
#if defined(_WIN32)
inline constexpr std::string_view kTextLineEnd = "\r\n";
#else
inline constexpr std::string_view kTextLineEnd = "\n";
#endif

// Reads the whole regular file at `path` into `content` (emptied first).
// Errors: no_such_file_or_directory when nothing has the name;
// too_many_symbolic_link_levels when the name is a link (not followed);
// is_a_directory for a folder; operation_not_supported for a FIFO, socket or
// device (which is not opened); file_too_large when the file holds more than
// `limit` bytes (nothing is kept); else the system's error. Never waits on a
// writer. `content` is empty on every error.
[[nodiscard]] std::error_code ReadStateFile(const std::filesystem::path& path, std::size_t limit,
                              std::string& content);

// What went wrong with a state file, as a phrase for a log line or a
// message ("is a link, which is not followed", "is not a regular file", ...);
// the system's text for other errors.
std::string StateFileErrorText(std::error_code ec);

// A state file opened for appending (the engine's log). Open creates the
// file when it is missing; a name that is a link, or anything but a regular
// file, is refused with the errors of ReadStateFile, without being opened
// for writing. Not shared between threads; closed on destruction.
class AppendFile {
public:
    AppendFile();
    ~AppendFile();
    AppendFile(AppendFile&&) noexcept;
    AppendFile& operator=(AppendFile&&) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    [[nodiscard]] std::error_code Open(const std::filesystem::path& path);
    bool IsOpen() const;
    // Appends all of `bytes` at the end of the file, as far as the file
    // system takes them; an error (no_space_on_device, say) when not all of
    // them could be written.
    [[nodiscard]] std::error_code Append(std::string_view bytes);
    void Close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_ENGINE_FILES_H_
