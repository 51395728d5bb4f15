// Files moved by handle: the source is opened without following a reparse
// point and deleted through its own handle; new files take their name with
// MoveFileExW, written through.
#include "platform/durable_file.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

// The attribute bits a restored file is given.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Two stamps are equal only when size, last write time and change time all match. The change time
// also moves when only attributes or other metadata change, so such a change counts as well.
struct Stamp {
    LONGLONG size = 0;
    LONGLONG written = 0;
    LONGLONG changed = 0;
    bool operator==(const Stamp&) const = default;
};

std::error_code ReadStamp(HANDLE file, Stamp& stamp, DWORD* attributes = nullptr) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    // Size and times come from two separate queries; if either fails, neither stamp nor attributes
    // is written.
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return LastError();
    stamp = {standard.EndOfFile.QuadPart, basic.LastWriteTime.QuadPart, basic.ChangeTime.QuadPart};
    if (attributes != nullptr) *attributes = basic.FileAttributes;
    return {};
}

// Volume and file index: the identity of an open file.
bool SameFile(HANDLE a, HANDLE b) {
    // A file index identifies a file only while it is open, so both handles must stay open across
    // the comparison. A failed query counts as not the same.
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

struct SourceFile::Impl {
    std::filesystem::path path;
    Handle file;
    Stamp opened;
    FileProtection protection;
};

SourceFile::SourceFile() = default;
SourceFile::~SourceFile() = default;

std::error_code SourceFile::Open(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    // Links and folders are told apart by name first, because CreateFileW without backup semantics
    // would report a folder merely as access denied.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN;
    // DELETE is needed for the disposition Remove sets, FILE_WRITE_ATTRIBUTES for clearing a
    // read-only bit there. Sharing everything lets others write meanwhile, which Unchanged
    // detects.
    impl->file.Reset(::CreateFileW(path.c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES, kShare, nullptr,
                                   OPEN_EXISTING, kFlags, nullptr));
    // Without the right to delete it the file can still be read; removing
    // it then fails.
    if (!impl->file && ::GetLastError() == ERROR_ACCESS_DENIED)
        impl->file.Reset(
            ::CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, kFlags, nullptr));
    if (!impl->file) return LastError();
    if (::GetFileType(impl->file.Get()) != FILE_TYPE_DISK)
        return std::make_error_code(std::errc::operation_not_supported);
    DWORD now = 0;
    if (const auto ec = ReadStamp(impl->file.Get(), impl->opened, &now)) return ec;
    // The name may have come to mean something else since the first check, so the opened handle is
    // asked again.
    if (now & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    impl->protection.mode = 0;
    // Zero attributes in FILE_BASIC_INFO mean "leave as they are", so NORMAL stands for none.
    // Archive plus compressed (0x820) is kept as 0x20; compressed alone (0x800) becomes NORMAL
    // (0x80).
    impl->protection.attributes = (now & kKeptAttributes) != 0 ? (now & kKeptAttributes) : FILE_ATTRIBUTE_NORMAL;
    // Set only on full success: a failed Open leaves an earlier open file in place.
    impl_ = std::move(impl);
    return {};
}

// The size when opened; later growth doesn't show here.
std::uint64_t SourceFile::Size() const { return impl_ ? static_cast<std::uint64_t>(impl_->opened.size) : 0; }

const FileProtection& SourceFile::Protection() const {
    static const FileProtection none;
    return impl_ ? impl_->protection : none;
}

std::size_t SourceFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!impl_ || !impl_->file) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    DWORD got = 0;
    // ReadFile takes a 32-bit count. Uncapped, a request of exactly 4 GiB would be cast to 0 and
    // look like the end of the file; capped, it yields at most 1 GiB and the caller reads on.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(impl_->file.Get(), buffer, want, &got, nullptr)) {
        ec = LastError();
        return 0;
    }
    // Zero with a clear ec is the end of the file.
    return got;
}

bool SourceFile::Unchanged(std::error_code& ec) const {
    ec.clear();
    if (!impl_ || !impl_->file) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    Stamp now;
    // False with ec set means the file could not be examined; false with ec clear means it differs
    // from its stamp at Open.
    if ((ec = ReadStamp(impl_->file.Get(), now))) return false;
    return now == impl_->opened;
}

std::error_code SourceFile::Remove(Removal& outcome) {
    // This outcome stands on every error return too, so it means "changed" only when the returned
    // error is clear.
    outcome = Removal::kChanged;
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    // Opens whatever the name means now, even a link or a folder, just to compare identities.
    Handle named(::CreateFileW(impl_->path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Win32::ErrorCode(error);
        outcome = Removal::kGone;
        return {};
    }
    const bool same = SameFile(named.Get(), impl_->file.Get());
    // Closed before the deletion, since a file stays until its last handle is closed.
    named.Reset();
    if (!same) {
        outcome = Removal::kGone;
        return {};
    }
    std::error_code ec;
    // For a changed file ec is clear, so this returns success with kChanged. The check has to
    // precede the attribute edit below, which would itself move the change time.
    if (!Unchanged(ec)) return ec;
    // The handle's own file is deleted, whatever its name names meanwhile;
    // a read-only file must lose that bit first.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(impl_->file.Get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        if (::GetLastError() != ERROR_ACCESS_DENIED ||
            (impl_->protection.attributes & FILE_ATTRIBUTE_READONLY) == 0)
            return LastError();
        // Read first so that the times are written back unchanged along with the new attributes.
        FILE_BASIC_INFO basic{};
        if (!::GetFileInformationByHandleEx(impl_->file.Get(), FileBasicInfo, &basic, sizeof basic))
            return LastError();
        basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
        if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!::SetFileInformationByHandle(impl_->file.Get(), FileBasicInfo, &basic, sizeof basic) ||
            !::SetFileInformationByHandle(impl_->file.Get(), FileDispositionInfo, &disposition,
                                          sizeof disposition))
            return LastError();
    }
    impl_->file.Reset();  // the file goes with its last handle
    outcome = Removal::kRemoved;
    return {};
}

struct NewFile::Impl {
    std::filesystem::path target;
    // Empty until the file exists and again after a successful commit; while it is set, the
    // destructor deletes that file.
    std::wstring temp;
    Handle file;

    ~Impl() {
        // The handle shares nothing, so it must be closed before the deletion by name. The
        // attributes are then reset because DeleteFileW refuses a read-only file.
        file.Reset();
        if (!temp.empty()) {
            ::SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(temp.c_str());
        }
    }
};

NewFile::NewFile() = default;
NewFile::~NewFile() = default;

std::error_code NewFile::Create(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    auto impl = std::make_unique<Impl>();
    impl->target = path;
    // The temporary file sits beside its target, because MoveFileExW without MOVEFILE_COPY_ALLOWED
    // can't cross volumes.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For a.txt in process 812 with the counter at 3 the name is .a.txt.tmp-812-3. The process
        // id separates running processes, the counter the files within one; a leftover of the same
        // name costs another attempt.
        const std::wstring name = (folder / (L"." + path.filename().native() + L".tmp-" +
                                             std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                             std::to_wstring(counter.fetch_add(1))))
                                      .native();
        impl->file.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN,
                                       nullptr));
        if (impl->file) {
            // Recorded only once CREATE_NEW has succeeded, so the destructor never deletes a file
            // that was already there.
            impl->temp = name;
            impl_ = std::move(impl);
            return {};
        }
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
    }
    return std::make_error_code(std::errc::file_exists);
}

std::error_code NewFile::Write(std::string_view bytes) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so 3 GiB goes out in at least three rounds; a short
        // write continues from where it stopped.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(impl_->file.Get(), bytes.data(), piece, &written, nullptr)) return LastError();
        // Without this a write that makes no progress would loop forever.
        if (written == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(written);
    }
    return {};
}

std::error_code NewFile::Apply(const FileProtection& protection) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(impl_->file.Get(), FileBasicInfo, &basic, sizeof basic)) return LastError();
    // Replaces the hidden bit given at creation unless the protection has it too. A read-only bit
    // doesn't stop further writes through the handle already open.
    basic.FileAttributes = protection.attributes & kKeptAttributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(impl_->file.Get(), FileBasicInfo, &basic, sizeof basic)) return LastError();
    return {};
}

std::error_code NewFile::Commit(bool replace) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code ec;
    // The content is flushed before the rename, so the target name doesn't appear ahead of its
    // data. The error is saved before closing, which could overwrite the last error.
    if (!::FlushFileBuffers(impl_->file.Get())) ec = LastError();
    // The unshared handle would block the rename. With it gone, a failed Commit can't be retried
    // on this object; the temporary file remains for the destructor.
    impl_->file.Reset();
    if (ec) return ec;
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!::MoveFileExW(impl_->temp.c_str(), impl_->target.c_str(), flags)) return LastError();
    impl_->temp.clear();
    return {};
}

// MOVEFILE_WRITE_THROUGH has made each name change durable already.
std::error_code SyncFolder(const std::filesystem::path&) { return {}; }

}  // namespace Halvo::Platform
