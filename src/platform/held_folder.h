// A folder reached without following a link and held open while it is
// used, and a lock that one process at a time holds on a file in it.
//
// A folder is reached from the root of its drive one folder at a time, as
// FolderWalk::OpenFromDrive reaches its folders: no link (on Windows: no
// reparse point) is followed at any component, so a folder on the way that
// someone swapped for a link leads nowhere. While the HeldFolder lives, the paths
// that Child gives name entries of the folder that was opened, whatever is
// done meanwhile to the names above it (Linux: through the open descriptor;
// Windows: the folders on the way are held open without delete sharing, so
// none of them can be renamed or removed).
#ifndef HALVO_PLATFORM_HELD_FOLDER_H_
#define HALVO_PLATFORM_HELD_FOLDER_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

struct HeldFolderOptions {
    // Missing folders are made on the way (with the usual rights; the last
    // one private to the engine's user).
    bool create = false;
    // Every folder on the way, from the drive's own folder down, must belong
    // to the system (root; SYSTEM or the Administrators), to the engine's
    // user or to `trustedOwner` (an owner as FileProtection names it), and
    // none may be writable by any other user. A folder whose entries only
    // their owners may rename or remove (the sticky bit) counts as not
    // writable. Windows checks the owners only (see doc/platform-windows.md).
    bool checkTrust = false;
    std::string trustedOwner;
};

class HeldFolder {
public:
    // Opens the folder `path` (a wide path, see ToNative). Errors: a link at
    // any component is too_many_symbolic_link_levels; a component that is
    // not a folder not_a_directory; a missing one (without `create`)
    // no_such_file_or_directory; an untrusted one permission_denied; else
    // the system's error. `*failedAt`, when given, is set to the native path
    // of the component that failed.
    static std::optional<HeldFolder> Open(std::u16string_view path, const HeldFolderOptions& options,
                                          std::error_code& ec, std::filesystem::path* failedAt = nullptr);

    HeldFolder(HeldFolder&&) noexcept;
    HeldFolder& operator=(HeldFolder&&) noexcept;
    ~HeldFolder();

    // The folder as the system names it.
    const std::filesystem::path& RealFolder() const;
    // Whether Open made the folder itself.
    bool Created() const;
    // A native path naming `name` in the held folder (an empty name: the
    // folder itself), for as long as this object lives.
    std::filesystem::path Child(const std::filesystem::path& name) const;
    // Whether the folder belongs to whom the engine's private folders
    // belong (PrivateOwners): the engine's user; on Windows, when the engine
    // runs elevated, SYSTEM or the Administrators only.
    bool OwnedByEngineUser() const;
    // Who owns the folder, as the system names the account ("HOST\\ana",
    // "root"); the id where the account has no name.
    std::string OwnerName() const;
    // Who may own the engine's private folders, in words.
    static std::string PrivateOwners();
    // Gives the folder only to the engine's user (and the system's
    // administrators; on Windows, when the engine runs elevated, to the
    // Administrators, with SYSTEM); it must be owned as OwnedByEngineUser
    // tells.
    std::error_code MakePrivate() const;

private:
    struct Impl;
    explicit HeldFolder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// An exclusive lock on a file, shared by every process of the machine that
// locks the same file: held from Acquire to destruction, and let go by the
// system when the process ends, however it ends.
class FileLock {
public:
    // Locks the file at `path` (created when missing; a link or anything but
    // a regular file is refused as ReadStateFile refuses it). With `wait`,
    // waits until the lock is free; else resource_unavailable_try_again
    // when another holds it.
    static std::optional<FileLock> Acquire(const std::filesystem::path& path, bool wait, std::error_code& ec);

    FileLock(FileLock&&) noexcept;
    FileLock& operator=(FileLock&&) noexcept;
    ~FileLock();

private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_HELD_FOLDER_H_
