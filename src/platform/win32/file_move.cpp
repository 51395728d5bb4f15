// Moving a file's bytes without losing them, on handles: the source is
// opened without following a reparse point and deleted through its own
// handle once its name is seen to still name it; a new file is written under
// a hidden temporary name that only the engine's user may open, then renamed
// into place through its handle.
#include "platform/file_move.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_attributes.h"
#include "platform/text.h"
#include "platform/win32/file_names.h"
#include "platform/win32/security.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

std::filesystem::path FolderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");
}

struct Stamp {
    LARGE_INTEGER size{};
    LARGE_INTEGER written{};
    LARGE_INTEGER changed{};
    bool operator==(const Stamp& o) const {
        return size.QuadPart == o.size.QuadPart && written.QuadPart == o.written.QuadPart &&
               changed.QuadPart == o.changed.QuadPart;
    }
};

std::error_code StampOf(HANDLE file, Stamp& stamp) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileSizeEx(file, &stamp.size))
        return LastError();
    stamp.written = basic.LastWriteTime;
    stamp.changed = basic.ChangeTime;
    return {};
}

// Sets the file's attribute bits (0 is taken as FILE_ATTRIBUTE_NORMAL).
std::error_code SetAttributes(HANDLE file, DWORD attributes) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return LastError();
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (!Win32::Calls::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) return LastError();
    return {};
}

std::error_code MarkForDeletion(HANDLE file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!Win32::Calls::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
        return LastError();
    return {};
}

}  // namespace

struct SourceFile::Impl {
    std::filesystem::path path;
    Handle file;
    BY_HANDLE_FILE_INFORMATION identity{};
    Stamp opened;
    FileProtection protection;
};

SourceFile::SourceFile() = default;
SourceFile::~SourceFile() = default;

std::error_code SourceFile::Open(const std::filesystem::path& path) {
    impl_.reset();
    if (Win32::IsDeviceName(path.native())) return std::make_error_code(std::errc::operation_not_supported);
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    // Attributes only first: a device or pipe is not acted on, a reparse
    // point is taken as itself.
    Handle probe(Win32::Calls::Create(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe) return LastError();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(probe.Get(), &info)) return LastError();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::make_error_code(std::errc::is_a_directory);
    if (::GetFileType(probe.Get()) != FILE_TYPE_DISK) return std::make_error_code(std::errc::operation_not_supported);
    // DELETE and FILE_WRITE_ATTRIBUTES so that Remove can act through this
    // very handle; READ_CONTROL for the owner.
    impl->file.Reset(Win32::Calls::Create(path.c_str(), GENERIC_READ | DELETE | FILE_WRITE_ATTRIBUTES | READ_CONTROL,
                                   kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!impl->file) return LastError();
    if (!::GetFileInformationByHandle(impl->file.Get(), &impl->identity)) return LastError();
    if (::GetFileType(impl->file.Get()) != FILE_TYPE_DISK || !Win32::SameFile(info, impl->identity) ||
        (impl->identity.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return std::make_error_code(std::errc::operation_not_supported);
    if (auto ec = StampOf(impl->file.Get(), impl->opened)) return ec;
    const DWORD kept = impl->identity.dwFileAttributes & kKeptAttributes;
    impl->protection.attributes = kept == 0 ? kFileAttributeNormal : kept;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(impl->file.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &descriptor) == ERROR_SUCCESS) {
        if (const auto text = Win32::SidText(owner)) impl->protection.owner = Utf16ToUtf8(Win32::FromWide(*text));
        ::LocalFree(descriptor);
    }
    impl_ = std::move(impl);
    return {};
}

std::uint64_t SourceFile::Size() const {
    return impl_ ? static_cast<std::uint64_t>(impl_->opened.size.QuadPart) : 0;
}

const FileProtection& SourceFile::Protection() const {
    static const FileProtection none;
    return impl_ ? impl_->protection : none;
}

std::optional<std::size_t> SourceFile::Read(void* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (!impl_ || !impl_->file) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return std::nullopt;
    }
    DWORD got = 0;
    if (!Win32::Calls::ReadFile(impl_->file.Get(), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &got,
                    nullptr)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
        ec = LastError();
        return std::nullopt;
    }
    return got;
}

std::error_code SourceFile::CheckUnchanged(bool& unchanged) const {
    unchanged = false;
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    Stamp now;
    if (const auto ec = StampOf(impl_->file.Get(), now)) return ec;
    unchanged = now == impl_->opened;
    return {};
}

std::error_code SourceFile::Remove(Removal& outcome) {
    outcome = Removal::kChanged;
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    // Does the name still name the file that was opened?
    Handle named(Win32::Calls::Create(impl_->path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!named) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Win32::ErrorCode(error);
        outcome = Removal::kGone;
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(named.Get(), &info)) return LastError();
    named.Reset();
    if (!Win32::SameFile(info, impl_->identity)) {
        outcome = Removal::kGone;
        return {};
    }
    bool unchanged = false;
    if (const auto ec = CheckUnchanged(unchanged); ec || !unchanged) return ec;
    std::error_code removeError = MarkForDeletion(impl_->file.Get());
    if (removeError && (impl_->identity.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        // A read-only file cannot be deleted as it is; its bytes are kept
        // elsewhere by now, so the bit goes first.
        if (!SetAttributes(impl_->file.Get(), impl_->identity.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY))
            removeError = MarkForDeletion(impl_->file.Get());
    }
    if (removeError) return removeError;
    // The name goes when the last handle to the file closes: this one.
    impl_->file.Reset();
    outcome = Removal::kRemoved;
    return {};
}

struct NewFile::Impl {
    std::filesystem::path target;
    std::wstring temp;
    Handle file;
    bool applied = false;

    ~Impl() {
        if (file) {
            MarkForDeletion(file.Get());
            file.Reset();
        } else if (!temp.empty()) {
            Win32::Calls::Delete(temp.c_str());
        }
    }
};

NewFile::NewFile() = default;
NewFile::~NewFile() = default;

std::error_code NewFile::Create(const std::filesystem::path& path) {
    impl_.reset();
    auto impl = std::make_unique<Impl>();
    impl->target = path;
    // Until it is in place, only the user the thread acts as (the engine's,
    // or a client's it writes for), SYSTEM and the Administrators may open
    // the file, and this handle shares it with no one.
    const auto sddl = Win32::PrivateSddl(L"FA", L"", Win32::EffectiveUser());
    if (!sddl) return LastError();
    const Win32::SecurityDescriptor security(*sddl);
    if (security.Get() == nullptr) return LastError();
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        impl->temp = (FolderOf(path) / (L"." + path.filename().native() + L".tmp-" +
                                        std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(counter.fetch_add(1)) + L"-" +
                                        std::to_wstring(::GetTickCount64())))
                         .native();
        impl->file.Reset(Win32::Calls::Create(impl->temp.c_str(),
                                       GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                                       0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
        if (impl->file) {
            impl_ = std::move(impl);
            return {};
        }
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    const std::error_code ec = LastError();
    impl->temp.clear();
    return ec;
}

std::error_code NewFile::Write(std::string_view bytes) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    return Win32::WriteAll(impl_->file.Get(), bytes);
}

std::error_code NewFile::Apply(const FileProtection& protection) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE file = impl_->file.Get();
    // The owner where the system lets the engine set it (it takes the
    // restore privilege for another user's); else the engine's user stays.
    PSID owner = nullptr;
    const std::wstring ownerText = Win32::Wide(Utf8ToUtf16(protection.owner));
    if (!ownerText.empty() && ::ConvertStringSidToSidW(ownerText.c_str(), &owner)) {
        ::SetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr);
        ::LocalFree(owner);
    }
    // Windows has no mode bits: the file's rights come from its folder, as
    // for any file made there (an empty DACL that is not protected takes
    // the inherited entries only).
    ACL empty{};
    if (!::InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return LastError();
    const DWORD rc = ::SetSecurityInfo(file, SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &empty, nullptr);
    if (rc != ERROR_SUCCESS) return Win32::ErrorCode(rc);
    impl_->applied = true;
    return SetAttributes(file, protection.attributes & kKeptAttributes);
}

std::error_code NewFile::Commit(bool replace) {
    if (!impl_ || !impl_->file) return std::make_error_code(std::errc::bad_file_descriptor);
    const HANDLE file = impl_->file.Get();
    std::error_code ec;
    // The hidden bit belongs to the temporary name only.
    if (!impl_->applied) ec = SetAttributes(file, 0);
    if (!ec && !Win32::Calls::FlushFileBuffers(file)) ec = LastError();
    if (!ec) {
        const std::wstring target = Win32::Win32Path(std::filesystem::absolute(impl_->target, ec));
        if (!ec) {
            // The rename goes through the handle: nobody else can open the
            // file meanwhile, and a link at the target is replaced, not
            // followed.
            std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
            auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
            rename->ReplaceIfExists = replace ? TRUE : FALSE;
            rename->RootDirectory = nullptr;
            rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
            std::copy(target.begin(), target.end(), rename->FileName);
            if (!Win32::Calls::SetFileInformationByHandle(file, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())))
                ec = LastError();
        }
    }
    if (ec) {
        MarkForDeletion(file);
        impl_->file.Reset();
        impl_->temp.clear();
        return ec;
    }
    // The name is the final one now; flushed again so that it is on disk.
    Win32::Calls::FlushFileBuffers(file);
    impl_->file.Reset();
    impl_->temp.clear();
    return SyncFolder(FolderOf(impl_->target));
}

// NTFS writes names through its journal; flushing the folder's handle asks
// for that to reach the disk now. Systems that do not flush folders (the
// call is refused for them) keep their names as their journal does.
std::error_code SyncFolder(const std::filesystem::path& folder) {
    Handle dir(Win32::Calls::Create(folder.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!dir) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_ACCESS_DENIED) return Win32::ErrorCode(error);
        // Without write access the folder can still be checked to exist.
        dir.Reset(Win32::Calls::Create(folder.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        return dir ? std::error_code() : LastError();
    }
    if (!Win32::Calls::FlushFileBuffers(dir.Get())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_ACCESS_DENIED && error != ERROR_INVALID_HANDLE)
            return Win32::ErrorCode(error);
    }
    return {};
}

}  // namespace Halvo::Platform
