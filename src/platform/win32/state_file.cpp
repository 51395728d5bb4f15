// The engine's own files, used only where their name is a regular file on a
// disk: a reparse point (symbolic link, junction) is not followed, devices
// and pipes are refused by their names and never opened.
#include "platform/state_file.h"

#include <algorithm>

#include "platform/win32/file_names.h"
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
    Handle file(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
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

std::error_code ReadStateFile(const std::filesystem::path& path, std::size_t limit, std::string& content) {
    content.clear();
    std::error_code ec;
    Handle file = OpenRegular(path, GENERIC_READ, OPEN_EXISTING, ec);
    if (!file) return ec;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0) {
        // Refused by its size before a byte is read.
        if (static_cast<std::uint64_t>(size.QuadPart) > limit) return std::make_error_code(std::errc::file_too_large);
        content.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    // Read in steps until the end, or one byte past the limit: a file that
    // grows while it is read cannot take more than the limit.
    char chunk[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(file.Get(), chunk, sizeof chunk, &n, nullptr)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            ec = LastError();
            break;
        }
        if (n == 0) break;
        if (content.size() + n > limit) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        content.append(chunk, n);
    }
    if (ec) {
        content.clear();
        content.shrink_to_fit();
    }
    return ec;
}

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
