// Folders held by handles opened without following reparse points and
// without delete sharing, and locks taken with LockFileEx.
#include "platform/held_folder.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/access_rules.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win32/security.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

#include <aclapi.h>

namespace Halvo::Platform {
namespace {

using Win32::Handle;
using Win32::LastError;

// Without FILE_SHARE_DELETE nobody renames or removes the folder while it
// is held.
constexpr DWORD kHoldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Backup semantics are what lets CreateFileW open a folder at all. A link or junction is opened
// itself rather than its target, so Open can see its reparse attribute and refuse it. READ_CONTROL
// is there for ReadSecurity, which reads owner and DACL through this handle.
Handle OpenFolder(const std::filesystem::path& path) {
    return Handle(::CreateFileW(Win32::Win32Path(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kHoldSharing, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The folder's DACL as a list of entries; nullopt when it has none.
std::optional<std::vector<AccessEntry>> DaclEntries(PACL dacl) {
    // Windows lets everyone in when there is no DACL and nobody when the DACL is empty, so the two
    // must stay apart: nullopt here, an empty list for the other.
    if (dacl == nullptr) return std::nullopt;
    std::vector<AccessEntry> out;
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return out;
    // The entries keep the order of the DACL, since Windows weighs allowing and denying entries in
    // that order.
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        AccessEntry e;
        // Callback entries carry a condition after the SID. AccessEntry has no place for it, so
        // they are listed like unconditional ones. Other kinds are left out; object entries, for
        // one, keep their SID at a different offset.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            e.allow = true;
        else if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE)
            e.allow = false;
        else
            continue;
        // The allowed and denied forms share their layout: mask, then SID.
        const auto* body = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        e.mask = body->Mask;
        // An inherit-only entry does not apply to this folder, just to what is created below it.
        e.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        e.inheritedByFiles = (header->AceFlags & OBJECT_INHERIT_ACE) != 0;
        // The SID lies inside the entry, starting at SidStart, so the address of that field serves
        // as the PSID.
        const auto sid = Win32::SidText(const_cast<DWORD*>(&body->SidStart));
        if (!sid) continue;
        e.sid = *sid;
        out.push_back(std::move(e));
    }
    return out;
}

// When ReadSecurity fails, the fields keep these defaults. An empty otherWriter then says nothing
// about the DACL, so the error code has to be read along with it.
struct FolderSecurity {
    bool ownerTrusted = false;
    // The engine may keep a private folder of its own here
    // (IsPrivateFolderOwner).
    bool privateOwner = false;
    std::wstring ownerName;
    // Whom besides the trusted the DACL lets change the folder (see
    // OtherWriter).
    std::optional<std::wstring> otherWriter;
};

// Reads through the handle and not the path, so the answer is about the very folder that was
// opened. trustedOwner is a SID in text form and may be empty. ec is set on failure and otherwise
// left as it was, so the caller passes in a clear one.
FolderSecurity ReadSecurity(HANDLE folder, const std::string& trustedOwner, bool holdsFile, std::error_code& ec) {
    FolderSecurity out;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, which is one allocation released by LocalFree at the
    // end. Everything taken from them has to be turned into text or entries before that.
    const DWORD rc = ::GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        ec = Win32::ErrorCode(rc);
        return out;
    }
    out.ownerTrusted = Win32::IsTrustedOwner(owner);
    const auto user = Win32::PrivateFolderUser();
    const auto ownerSid = Win32::SidText(owner);
    out.privateOwner = user && ownerSid && IsPrivateFolderOwner(*ownerSid, *user);
    out.ownerName = Win32::AccountName(owner);
    // The configured owner is a second way to be trusted, tried when the built-in rule says no.
    // The comparison is an exact one of SID texts.
    if (!out.ownerTrusted && !trustedOwner.empty()) {
        const auto text = Win32::SidText(owner);
        out.ownerTrusted = text && Utf16ToUtf8(Win32::FromWide(*text)) == trustedOwner;
    }
    std::vector<std::wstring> trusted;
    // The two users can differ while a thread impersonates another account, so both count as
    // permitted writers. If they are the same, the SID is simply listed twice.
    for (const auto& user : {Win32::ProcessUser(), Win32::EffectiveUser()})
        if (const auto sid = Win32::SidText(Win32::UserSid(user))) trusted.push_back(*sid);
    if (!trustedOwner.empty()) trusted.push_back(Win32::Wide(Utf8ToUtf16(trustedOwner)));
    out.otherWriter = OtherWriter(DaclEntries(dacl), trusted, holdsFile);
    ::LocalFree(descriptor);
    return out;
}

// Asks the system where the open folder really is. If it cannot tell, the path used for opening is
// returned, tidied as text without touching the disk.
std::filesystem::path FinalPath(HANDLE folder, const std::filesystem::path& opened) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(folder, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return opened.lexically_normal();
        // On success n leaves out the terminating null and is below the buffer size; if the buffer
        // is too small, n is the size needed with the null. A path of 300 characters gives 301 for
        // the first buffer of 260, the buffer grows to 302, and the next round returns 300. It is
        // a loop because the folder's path may have grown in between.
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            // The UNC form has to be tested first, as it also starts with the shorter prefix.
            // \\?\UNC\server\share becomes \\server\share, and \\?\C:\data becomes C:\data.
            if (path.rfind(L"\\\\?\\UNC\\", 0) == 0)
                path = L"\\\\" + path.substr(8);
            else if (path.rfind(L"\\\\?\\", 0) == 0)
                path = path.substr(4);
            return std::filesystem::path(path);
        }
        buffer.resize(n + 1);
    }
}

}  // namespace

struct HeldFolder::Impl {
    std::vector<Handle> held;  // the root and every folder down to this one
    std::filesystem::path real;
    bool created = false;
    // Set by Open from the owner of the last folder; MakePrivate refuses to work without it.
    bool owned = false;
    std::wstring ownerName;
};

namespace {

// The descriptor of the engine's private folders for the way it runs now.
std::optional<std::wstring> PrivateDescriptor() {
    const auto user = Win32::PrivateFolderUser();
    // An empty user is a valid answer, which PrivateOwners takes to mean an elevated engine. Just
    // nullopt counts as failure.
    if (!user) return std::nullopt;
    return PrivateFolderDescriptor(*user);
}

}  // namespace

HeldFolder::HeldFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object has no Impl, and the accessors use impl_ without a check, so it may only be
// assigned to or destroyed.
HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder& HeldFolder::operator=(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

// Walks from the root to the wanted folder, opening and checking one level at a time and keeping
// each handle, so a level is checked before the next one is opened or created. On failure ec is
// set; failedAt, if given, receives the level reached, but is left alone when the path itself is
// unusable.
std::optional<HeldFolder> HeldFolder::Open(std::u16string_view path, const HeldFolderOptions& options,
                                           std::error_code& ec, std::filesystem::path* failedAt) {
    const auto native = ToNative(path);
    if (!native || native->empty()) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    std::filesystem::path at = native->has_root_path() ? native->root_path() : std::filesystem::path(L".");
    std::vector<std::wstring> parts;
    for (const auto& part : native->relative_path()) {
        const std::wstring& name = part.native();
        if (name.empty() || name == L".") continue;
        // Parent steps are refused, because the walk goes strictly downwards and each level is
        // checked as a child of the one before.
        if (name == L"..") {
            ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
        parts.push_back(name);
    }
    // Captures at by reference, so failedAt gets the level the walk has reached when fail is
    // called.
    auto fail = [&](std::error_code error) {
        ec = error;
        if (failedAt != nullptr) *failedAt = at;
        return std::nullopt;
    };
    auto impl = std::make_unique<Impl>();
    // There is one round more than there are parts, as round 0 is the root. C:\a\b has the parts a
    // and b and visits C:\, C:\a and C:\a\b. For a bare root the single round is both root and
    // last.
    for (std::size_t i = 0; i <= parts.size(); ++i) {
        const bool root = i == 0;
        const bool last = i == parts.size();
        if (!root) at /= parts[i - 1];
        Handle folder = OpenFolder(at);
        if (!folder && options.create && !root &&
            (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
            bool made = false;
            // The private descriptor goes to the last folder alone; missing folders on the way are
            // created with the security they inherit.
            if (last) {
                const auto sddl = PrivateDescriptor();
                if (!sddl) return fail(LastError());
                const Win32::SecurityDescriptor security(*sddl);
                if (security.Get() == nullptr) return fail(LastError());
                SECURITY_ATTRIBUTES attributes{sizeof attributes, security.Get(), FALSE};
                made = ::CreateDirectoryW(Win32::Win32Path(at).c_str(), &attributes) != 0;
            } else {
                made = ::CreateDirectoryW(Win32::Win32Path(at).c_str(), nullptr) != 0;
            }
            // If somebody else created the folder in the meantime, that is no failure. It is
            // opened like one that was there before, passes through the same checks below, and
            // does not count as created.
            if (!made && ::GetLastError() != ERROR_ALREADY_EXISTS) return fail(LastError());
            impl->created = made && last;
            folder = OpenFolder(at);
        }
        if (!folder) return fail(LastError());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(folder.Get(), &info)) return fail(LastError());
        if (!root && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return fail(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return fail(std::make_error_code(std::errc::not_a_directory));
        std::error_code ownerError;
        const FolderSecurity security = ReadSecurity(folder.Get(), options.trustedOwner, last, ownerError);
        const bool trusted = security.ownerTrusted;
        if (options.checkTrust && !root && ownerError) return fail(ownerError);
        // The root is excused from the owner test but not from the one for other writers.
        if (options.checkTrust && ((!root && !trusted) || security.otherWriter))
            return fail(std::make_error_code(std::errc::permission_denied));
        if (last) {
            impl->owned = security.privateOwner && !ownerError;
            impl->ownerName = security.ownerName;
            impl->real = FinalPath(folder.Get(), at);
        }
        impl->held.push_back(std::move(folder));
    }
    ec.clear();
    return HeldFolder(std::move(impl));
}

const std::filesystem::path& HeldFolder::RealFolder() const { return impl_->real; }

bool HeldFolder::Created() const { return impl_->created; }

std::filesystem::path HeldFolder::Child(const std::filesystem::path& name) const {
    // Appending an empty name would leave a trailing separator, hence the special case. The name
    // has to be relative, because operator/ lets an absolute one replace the folder.
    return name.empty() ? impl_->real : impl_->real / name;
}

bool HeldFolder::OwnedByEngineUser() const { return impl_->owned; }

std::string HeldFolder::OwnerName() const { return Utf16ToUtf8(Win32::FromWide(impl_->ownerName)); }

std::string HeldFolder::PrivateOwners() {
    const auto user = Win32::PrivateFolderUser();
    if (user && user->empty()) return "SYSTEM or the Administrators (the engine runs elevated)";
    return Utf16ToUtf8(Win32::FromWide(Win32::AccountName(Win32::UserSid(Win32::ProcessUser())))) +
           " (the engine's user)";
}

std::error_code HeldFolder::MakePrivate() const {
    if (!impl_->owned) return std::make_error_code(std::errc::permission_denied);
    // The handles kept by Open lack the right to write owner or DACL, so a second one is opened
    // with WRITE_DAC and WRITE_OWNER.
    Handle folder(::CreateFileW(Win32::Win32Path(impl_->real).c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return LastError();
    const auto sddl = PrivateDescriptor();
    if (!sddl) return LastError();
    // dacl and owner below point into this descriptor, so it must outlive the SetSecurityInfo
    // call.
    const Win32::SecurityDescriptor security(*sddl);
    if (security.Get() == nullptr) return LastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (!::GetSecurityDescriptorDacl(security.Get(), &present, &dacl, &defaulted) ||
        !::GetSecurityDescriptorOwner(security.Get(), &owner, &defaulted))
        return LastError();
    // The protected flag cuts the folder off from its parent's inheritable entries, which would
    // otherwise be merged into the new DACL. SetSecurityInfo returns its error code directly
    // instead of through GetLastError.
    return Win32::ErrorCode(::SetSecurityInfo(
        folder.Get(), SE_FILE_OBJECT,
        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, owner, nullptr,
        dacl, nullptr));
}

struct FileLock::Impl {
    Handle file;
    // The body runs before the members are destroyed, so the byte is unlocked while the handle is
    // still open.
    ~Impl() {
        if (file) {
            OVERLAPPED at{};
            ::UnlockFileEx(file.Get(), 0, 1, 0, &at);
        }
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

// Creates the file if it is missing and locks its first byte. Windows allows locking past the end,
// so an empty file will do and nothing is written. Sharing is wide open so that other contenders
// can open the file too and meet at the lock instead of failing earlier.
std::optional<FileLock> FileLock::Acquire(const std::filesystem::path& path, bool wait, std::error_code& ec) {
    auto impl = std::make_unique<Impl>();
    impl->file.Reset(::CreateFileW(Win32::Win32Path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!impl->file) {
        ec = LastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(impl->file.Get(), &info)) {
        ec = LastError();
        return std::nullopt;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return std::nullopt;
    }
    OVERLAPPED at{};
    // With wait the call blocks until the lock is free; without it a lock held elsewhere is
    // reported at once, as resource_unavailable_try_again.
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!::LockFileEx(impl->file.Get(), flags, 0, 1, 0, &at)) {
        const DWORD error = ::GetLastError();
        ec = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                 ? std::make_error_code(std::errc::resource_unavailable_try_again)
                 : Win32::ErrorCode(error);
        // Closed before impl goes away, so that the destructor does not try to unlock a byte that
        // was not obtained.
        impl->file.Reset();
        return std::nullopt;
    }
    ec.clear();
    return FileLock(std::move(impl));
}

}  // namespace Halvo::Platform
