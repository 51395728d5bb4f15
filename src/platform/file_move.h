// Moving a file's bytes without losing them: a source file opened without
// following links, removed only while its name still names it, and new files
// put in place whole and durably.
#ifndef HALVO_PLATFORM_FILE_MOVE_H_
#define HALVO_PLATFORM_FILE_MOVE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

// What of a file besides its bytes is kept and given back when it is
// written again.
struct FileProtection {
    // Permission bits with the set-id and sticky bits (07777); 0 where the
    // system has none.
    std::uint32_t mode = 0;
    // Windows attribute bits (read-only, hidden, system, archive);
    // FILE_ATTRIBUTE_NORMAL (0x80) when none are set.
    std::uint32_t attributes = 0x80;
    // The owner as the system names it, to be stored and handed back as it
    // is; empty when unknown.
    std::string owner;
};

// A regular file opened for reading, for moving it elsewhere. Not shared
// between threads; closed on destruction.
class SourceFile {
public:
    SourceFile();
    ~SourceFile();
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // Opens the file at `path` without following a link in its last
    // component. Errors: no_such_file_or_directory; too_many_symbolic_link_levels
    // when the name is a link; is_a_directory; operation_not_supported for a
    // FIFO, socket or device, which is not opened; else the system's error.
    [[nodiscard]] std::error_code Open(const std::filesystem::path& path);
    // Size and protection as found by Open.
    std::uint64_t Size() const;
    const FileProtection& Protection() const;
    // Reads up to `size` bytes at the current position: the number read, 0
    // at the end; nullopt with the system's error when it cannot.
    std::optional<std::size_t> Read(void* buffer, std::size_t size, std::error_code& ec);
    // Sets `unchanged` to whether the file's size, content time and status
    // time are still those found by Open (else someone wrote to it
    // meanwhile). The system's error when they cannot be read.
    [[nodiscard]] std::error_code CheckUnchanged(bool& unchanged) const;
    enum class Removal { kRemoved, kChanged, kGone };
    // Removes the file's name, durably, when it still names the opened file
    // and that file is unchanged (kRemoved). kChanged: the file was written
    // to since Open, and stays. kGone: the name is gone or names another
    // file now; nothing is removed. The system's error when the name cannot
    // be removed or the file's status cannot be read.
    [[nodiscard]] std::error_code Remove(Removal& outcome);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A new file built beside its final name and put there only once it is
// whole and on disk. Until Commit the bytes are in a hidden temporary file
// beside the final name (readable by the engine's user only where files
// carry permission bits of their own; elsewhere it takes its folder's
// rights); destruction before a successful Commit removes it. Not shared
// between threads.
class NewFile {
public:
    NewFile();
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates the temporary file in the folder of `path`, which must exist.
    [[nodiscard]] std::error_code Create(const std::filesystem::path& path);
    // Appends all of `bytes`; no_space_on_device and the like when the file
    // system does not take them.
    [[nodiscard]] std::error_code Write(std::string_view bytes);
    // Gives the file `protection`: the owner where the system lets the
    // engine set it (where not, the file keeps the engine's user), then the
    // mode's permission bits, with the set-id bits only where the engine
    // runs as the file's owner, then the attributes where the file system
    // keeps them.
    [[nodiscard]] std::error_code Apply(const FileProtection& protection);
    // Flushes the bytes to disk and gives the file its final name: replacing
    // what has that name when `replace` (a link is replaced, not followed),
    // else file_exists when the name is taken. Then makes the new name
    // durable. The file is closed afterwards, whatever the outcome.
    [[nodiscard]] std::error_code Commit(bool replace);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Makes the names added to or removed from `folder` durable.
[[nodiscard]] std::error_code SyncFolder(const std::filesystem::path& folder);

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_FILE_MOVE_H_
