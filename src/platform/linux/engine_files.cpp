/*
 * Reads files piece by piece and appends bytes to files, both through descriptors held open
 * between calls. On the reading side, OpenForReading yields the handle that SizeOf and ReadSome
 * work on, and successive ReadSome calls move on through the file because they share that
 * descriptor's offset. On the writing side, an AppendFile takes bytes only after a successful
 * Open, and opening it again first drops the descriptor it held. Failures come back as an error
 * code or an empty optional.
 */
#include "platform/engine_files.h"
#include "platform/engine_files_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/linux/file_calls.h"
#include "platform/linux/last_error.h"
#include "platform/linux/regular_file.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {

using Linux::LastError;
using Linux::RetryOnEintr;
using Linux::UniqueFd;

namespace StateFileSystem {

struct Reader {
    UniqueFd fd;
};

void ReaderCloser::operator()(Reader* reader) const { delete reader; }

ReaderPtr OpenForReading(const std::filesystem::path& path, std::error_code& ec) {
    ReaderPtr reader(new Reader);
    // The assignment also gives `ec` its value on success; on failure the half-made reader is
    // freed by its ReaderPtr.
    if ((ec = Linux::OpenRegularFile(path, O_RDONLY, false, reader->fd))) return {};
    return reader;
}

std::optional<std::uint64_t> SizeOf(Reader& reader) {
    struct stat st;
    // The sign is checked before the cast, which would turn -1 into a huge size.
    if (::fstat(reader.fd.Get(), &st) != 0 || st.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// May give fewer bytes than asked for; 0 is the end of the file, not an error. `ec` is written
// only on failure.
std::optional<std::size_t> ReadSome(Reader& reader, char* buffer, std::size_t size, std::error_code& ec) {
    const ssize_t n = RetryOnEintr([&] { return Linux::Calls::Read(reader.fd.Get(), buffer, size); });
    if (n < 0) {
        ec = LastError();
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

}  // namespace StateFileSystem

struct AppendFile::Impl {
    UniqueFd fd;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() { Close(); }
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

std::error_code AppendFile::Open(const std::filesystem::path& path) {
    Close();
    // Moving from an AppendFile leaves impl_ null; this lets such an object be opened again.
    if (!impl_) impl_ = std::make_unique<Impl>();
    // A missing file is created exclusively (O_NOFOLLOW: a link put in its
    // place meanwhile is not followed either); one created by someone else
    // in between is taken like an existing file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd;
        const std::error_code ec = Linux::OpenRegularFile(path, O_WRONLY | O_APPEND, false, fd);
        if (ec == std::errc::no_such_file_or_directory) {
            fd.Reset(RetryOnEintr([&] {
                return ::open(path.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
            }));
            if (!fd) {
                // Example: attempt 0 finds no file, but the create meets one made meanwhile;
                // attempt 1 then opens that one. Losing the race twice ends in file_exists below.
                if (errno == EEXIST) continue;
                return LastError();
            }
        } else if (ec) {
            return ec;
        }
        impl_->fd = std::move(fd);
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

bool AppendFile::IsOpen() const { return impl_ && impl_->fd; }

std::error_code AppendFile::Append(std::string_view bytes) {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    // A write may take only part: of 10 bytes with 4 written, the next round offers the other 6.
    // After an error, the bytes already written stay in the file.
    while (!bytes.empty()) {
        const ssize_t n = RetryOnEintr([&] { return Linux::Calls::Write(impl_->fd.Get(), bytes.data(), bytes.size()); });
        if (n < 0) return LastError();
        // Without this, a write that takes nothing would repeat forever.
        if (n == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void AppendFile::Close() {
    if (impl_) impl_->fd.Reset();
}

}  // namespace Halvo::Platform
