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

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

// CON, PRN, AUX, NUL, COM1-9, LPT1-9 (also with an extension or trailing
// spaces), which name devices in every folder; "CONIN$" and "CONOUT$".
bool IsReservedDeviceName(std::wstring_view component) {
    const size_t dot = component.find(L'.');
    std::wstring_view base = component.substr(0, dot);
    while (!base.empty() && (base.back() == L' ' || base.back() == L':')) base.remove_suffix(1);
    std::wstring upper(base);
    std::transform(upper.begin(), upper.end(), upper.begin(), Upper);
    if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL" ||
        upper == L"CONIN$" || upper == L"CONOUT$")
        return true;
    return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) &&
           upper[3] >= L'1' && upper[3] <= L'9';
}

// Names that lead outside the file systems: "\\.\...", "\\?\" followed by
// anything but a drive or UNC path, and reserved device names.
bool IsDeviceName(const std::wstring& path) {
    if (path.size() >= 4 && IsSep(path[0]) && IsSep(path[1]) && (path[2] == L'.' || path[2] == L'?') &&
        IsSep(path[3])) {
        const std::wstring_view rest = std::wstring_view(path).substr(4);
        if (path[2] == L'.') return true;
        const bool drive = rest.size() >= 3 && rest[1] == L':' && IsSep(rest[2]);
        const bool unc = rest.size() >= 4 && Upper(rest[0]) == L'U' && Upper(rest[1]) == L'N' &&
                         Upper(rest[2]) == L'C' && IsSep(rest[3]);
        if (!drive && !unc) return true;
    }
    size_t start = path.find_last_of(L"\\/");
    start = start == std::wstring::npos ? 0 : start + 1;
    std::wstring_view last = std::wstring_view(path).substr(start);
    if (last.size() >= 2 && last[1] == L':' && start == 0) last.remove_prefix(2);  // "C:NUL"
    return IsReservedDeviceName(last);
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

struct InputFile::Impl {
    Handle file;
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
    Handle probe(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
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

    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return LastError();
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(file.Get(), &opened)) return LastError();
    // The name may have been given to something else in between.
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK || !SameFile(info, opened) ||
        (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::make_error_code(std::errc::operation_not_supported);
    impl_->file = std::move(file);
    return {};
}

bool InputFile::IsOpen() const { return impl_ && impl_->file; }

std::error_code InputFile::Size(std::uint64_t& size) const {
    if (!IsOpen()) return std::make_error_code(std::errc::bad_file_descriptor);
    LARGE_INTEGER value{};
    if (!::GetFileSizeEx(impl_->file.Get(), &value)) return LastError();
    size = static_cast<std::uint64_t>(value.QuadPart);
    return {};
}

std::size_t InputFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!IsOpen()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(impl_->file.Get(), buffer, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        ec = LastError();
        return 0;
    }
    return got;
}

void InputFile::Close() {
    if (impl_) impl_->file.Reset();
}

}  // namespace Halvo::Platform
