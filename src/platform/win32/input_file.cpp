// Files for scanning: only regular files on a disk are read.
//
// Opening a device, a pipe or a console acts on it (a pipe server sees a
// client arrive), so names of the device namespace are refused by their
// form, and everything else is first opened for its metadata only, without
// following a reparse point (a symbolic link, a junction, a mount point).
// What that handle shows to be a plain file on a disk is then opened for
// reading, and is read only if it is still the same file.
#include "platform/input_file.h"

#include <algorithm>
#include <string>

#include "platform/win32/file_names.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::IsDeviceName;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

struct InputFile::Impl {
    Handle file;
    std::uint64_t size = 0;       // when opened
    std::uint32_t attributes = 0;  // when opened
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::~InputFile() { Close(); }
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;

std::error_code InputFile::Open(const std::filesystem::path& path) {
    Close();
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (IsDeviceName(path.native())) return std::make_error_code(std::errc::operation_not_supported);

    // Metadata only: no data access is asked for, so nothing is opened for
    // reading yet. Backup semantics let a folder be opened, to be told apart.
    Handle probe(Win32::Calls::Create(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(probe.Get(), &info)) return LastError();
    if (::GetFileType(probe.Get()) != FILE_TYPE_DISK)
        return std::make_error_code(std::errc::operation_not_supported);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::make_error_code(std::errc::operation_not_supported);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::make_error_code(std::errc::is_a_directory);

    Handle file(Win32::Calls::Create(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return LastError();
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(file.Get(), &opened)) return LastError();
    // The name may have been given to something else in between.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK || !Win32::SameFile(info, opened) ||
        (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::make_error_code(std::errc::operation_not_supported);
    impl_->file = std::move(file);
    impl_->size = (static_cast<std::uint64_t>(opened.nFileSizeHigh) << 32) | opened.nFileSizeLow;
    impl_->attributes = opened.dwFileAttributes != 0 ? opened.dwFileAttributes : FILE_ATTRIBUTE_NORMAL;
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->file; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    size = impl_->size;
    return {};
}

std::error_code InputFile::Attributes(std::uint32_t& attributes) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    attributes = impl_->attributes;
    return {};
}

std::optional<std::size_t> InputFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!IsOpen()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!Win32::Calls::ReadFile(impl_->file.Get(), buffer, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        ec = LastError();
        return std::nullopt;
    }
    return got;
}

void InputFile::Close() {
    if (impl_) impl_->file.Reset();
}

}  // namespace Halvo::Platform
