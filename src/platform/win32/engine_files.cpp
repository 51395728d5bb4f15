// The engine's own files, used only where their name is a regular file on a
// disk: a reparse point (symbolic link, junction) is not followed, devices
// and pipes are refused by their names and never opened.
#include "platform/engine_files.h"
#include "platform/engine_files_system.h"

#include <algorithm>

#include "platform/win32/file_names.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The refusal for what `file` (opened without following a reparse point)
// is, or nothing for a regular file on a disk.
std::error_code CheckRegular(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return LastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::make_error_code(std::errc::is_a_directory);
    if (::GetFileType(file) != FILE_TYPE_DISK) return std::make_error_code(std::errc::operation_not_supported);
    return {};
}

// Opens the existing regular file `path` names with `access`; a folder is
// opened (backup semantics) only to be told apart.
Handle OpenRegular(const std::filesystem::path& path, DWORD access, DWORD disposition, std::error_code& ec) {
    if (Win32::IsDeviceName(path.native())) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return Handle();
    }
    Handle file(Win32::Calls::Create(path.c_str(), access, kShareAll, nullptr, disposition,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        ec = LastError();
        return file;
    }
    ec = CheckRegular(file.Get());
    if (ec) file.Reset();
    return file;
}

}  // namespace

namespace StateFileSystem {

struct Reader {
    Handle file;
};

void ReaderCloser::operator()(Reader* reader) const { delete reader; }

ReaderPtr OpenForReading(const std::filesystem::path& path, std::error_code& ec) {
    ReaderPtr reader(new Reader);
    reader->file = OpenRegular(path, GENERIC_READ, OPEN_EXISTING, ec);
    if (!reader->file) return {};
    return reader;
}

std::optional<std::uint64_t> SizeOf(Reader& reader) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reader.file.Get(), &size) || size.QuadPart < 0) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::size_t> ReadSome(Reader& reader, char* buffer, std::size_t size, std::error_code& ec) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!Win32::Calls::ReadFile(reader.file.Get(), buffer, want, &n, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        ec = LastError();
        return std::nullopt;
    }
    return n;
}

}  // namespace StateFileSystem

struct AppendFile::Impl {
    Handle file;
};

AppendFile::AppendFile() : impl_(std::make_unique<Impl>()) {}
AppendFile::~AppendFile() { Close(); }
AppendFile::AppendFile(AppendFile&&) noexcept = default;
AppendFile& AppendFile::operator=(AppendFile&&) noexcept = default;

std::error_code AppendFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end.
    // A missing file is created; a reparse point in its place is opened as
    // itself and refused before anything is written.
    std::error_code ec;
    Handle file = OpenRegular(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, ec);
    if (!file) return ec;
    impl_->file = std::move(file);
    return {};
}

bool AppendFile::IsOpen() const { return impl_ && impl_->file; }

std::error_code AppendFile::Append(std::string_view bytes) {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    return Win32::WriteAll(impl_->file.Get(), bytes);
}

void AppendFile::Close() {
    if (impl_) impl_->file.Reset();
}

}  // namespace Halvo::Platform
