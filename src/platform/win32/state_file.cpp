// The engine's own files: only a name that is itself a regular file on a
// disk is read or appended to. The name is opened first for its metadata
// only, without following a reparse point (a symbolic link, a junction), so
// that a link is refused as a link and a device or pipe is never acted on.
#include "platform/state_file.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

bool IsDeviceNamespace(const std::wstring& path) {
    return path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
           path[2] == L'.' && (path[3] == L'\\' || path[3] == L'/');
}

// Opens the regular file `path` names with `access`; an invalid handle and
// `ec` set otherwise (no_such_file_or_directory when nothing has the name).
Handle OpenRegular(const std::filesystem::path& path, DWORD access, std::error_code& ec) {
    ec.clear();
    if (IsDeviceNamespace(path.native())) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return {};
    }
    Handle probe(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) {
        ec = LastError();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(probe.Get(), &info)) {
        ec = LastError();
        return {};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return {};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return {};
    }
    if (::GetFileType(probe.Get()) != FILE_TYPE_DISK) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return {};
    }
    Handle file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        ec = LastError();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(file.Get(), &opened)) {
        ec = LastError();
        return {};
    }
    // The name may have been given to something else in between.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK || !SameFile(info, opened) ||
        (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return {};
    }
    return file;
}

}  // namespace

std::error_code ReadStateFile(const std::filesystem::path& path, std::size_t limit,
                              std::string& content) {
    content.clear();
    std::error_code ec;
    Handle file = OpenRegular(path, GENERIC_READ, ec);
    if (!file) return ec;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file.Get(), &size) && size.QuadPart > 0 &&
        static_cast<std::uint64_t>(size.QuadPart) <= limit)
        content.reserve(static_cast<std::size_t>(size.QuadPart));
    // Read in steps until the end, or past the limit: a file that grows while
    // it is read cannot take more than the limit.
    std::string chunk(1 << 16, '\0');
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            ec = LastError();
            break;
        }
        if (got == 0) break;
        if (content.size() + got > limit) {
            ec = std::make_error_code(std::errc::file_too_large);
            break;
        }
        content.append(chunk.data(), got);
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
    // A missing file is created exclusively (CREATE_NEW does not follow a
    // link put in its place); one created by someone else in between is
    // taken like an existing file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        Handle file = OpenRegular(path, FILE_APPEND_DATA | SYNCHRONIZE, ec);
        if (!file && ec == std::errc::no_such_file_or_directory) {
            file = Handle(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
                return Win32::ErrorCode(error);
            }
        }
        if (!file) return ec;
        impl_->file = std::move(file);
        return {};
    }
    return std::make_error_code(std::errc::file_exists);
}

bool AppendFile::IsOpen() const { return impl_ && impl_->file; }

std::error_code AppendFile::Append(std::string_view bytes) {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(impl_->file.Get(), bytes.data(), want, &wrote, nullptr)) return LastError();
        if (wrote == 0) return std::make_error_code(std::errc::no_space_on_device);
        bytes.remove_prefix(wrote);
    }
    return {};
}

void AppendFile::Close() {
    if (impl_) impl_->file.Reset();
}

}  // namespace Halvo::Platform
