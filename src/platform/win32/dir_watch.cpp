// Folder change notifications with ReadDirectoryChangesW: one folder handle
// opened for overlapped I/O, one read always pending into the watch's own
// buffer, watching the whole subtree.
//
// Wine's subtree watch reports nothing from inside the subfolders that
// existed when it was armed (nor from folders moved in later), so under Wine
// those folders are listed by UnwatchedFolders and left to the caller's
// sweep, as the folders beyond the watch limit are on Linux.
#include "platform/dir_watch.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/testing.h"
#include "platform/win32/security.h"
#include "platform/win32/win32_path.h"
#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr DWORD kBufferBytes = 65536;
// Entries handed out per Read; the rest stays queued for the next call.
constexpr size_t kMaxPerRead = 16384;

DWORD Milliseconds(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return 0;
    if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
    return static_cast<DWORD>(timeout.count());
}

using Win32::RunsUnderWine;

}  // namespace

struct DirWatch::Impl {
    Win32::Handle folder;
    Win32::Handle event;  // manual reset, the pending read's
    OVERLAPPED overlapped{};
    bool pending = false;
    std::filesystem::path root;
    // DWORD-aligned, as the entries are.
    std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferBytes / sizeof(DWORD)]};
    std::deque<DirChange> queued;
    // Under Wine: the folders directly below the root whose subtree the
    // watch does not report (see the top of this file).
    std::vector<std::wstring> unwatched;

    ~Impl() { CancelPending(); }

    // The system writes into `buffer` until the read is over, so it is
    // awaited before the buffer can go.
    void CancelPending() {
        if (!pending) return;
        ::CancelIoEx(folder.Get(), &overlapped);
        DWORD bytes = 0;
        ::GetOverlappedResult(folder.Get(), &overlapped, &bytes, TRUE);
        pending = false;
    }

    bool Arm() {
        if (pending) return true;
        ::ResetEvent(event.Get());
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.Get();
        if (!::ReadDirectoryChangesW(folder.Get(), buffer.get(), kBufferBytes, TRUE, kFilter, nullptr,
                                     &overlapped, nullptr))
            return false;
        pending = true;
        return true;
    }

    void Queue(std::uint32_t action, std::wstring name) {
        DirChange change;
        change.action = action;
        change.nativeName = std::filesystem::path(name);
        for (wchar_t& c : name)
            if (c == L'/') c = L'\\';
        change.name = Win32::FromWide(name);
        queued.push_back(std::move(change));
    }

    // What a folder that came into the tree already holds is reported as
    // added; links and junctions in it are not entered (the one folder walk,
    // which follows the tree onto other volumes as the watch does).
    void QueueContent(const std::wstring& relative) {
        FolderWalk::Options options;
        options.stayOnVolume = false;
        options.readStatus = false;
        std::error_code ec;
        std::optional<FolderWalk> walk = FolderWalk::Open(root / relative, std::move(options), ec);
        while (walk) {
            const std::optional<WalkEntry> entry = walk->Next();
            if (!entry) break;
            // What cannot be listed has no entries to tell.
            if (entry->kind == WalkEntryKind::kError && entry->failure != WalkFailure::kCannotExamine) continue;
            Queue(kDirActionAdded, relative + L"\\" + entry->relativePath.native());
        }
    }

    bool IsRealFolder(const std::wstring& relative) const {
        const DWORD attributes = ::GetFileAttributesW(Win32::Win32Path(root / relative).c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    }

    // Under Wine: the real folders directly below the root now.
    void ListUnwatched() {
        FolderWalk::Options options;
        options.subfolders = false;
        options.stayOnVolume = false;
        options.readStatus = false;
        std::error_code ec;
        std::optional<FolderWalk> walk = FolderWalk::Open(root, std::move(options), ec);
        while (walk) {
            const std::optional<WalkEntry> entry = walk->Next();
            if (!entry) break;
            if (entry->kind == WalkEntryKind::kFolder) unwatched.push_back(entry->relativePath.native());
        }
    }

    // Under Wine, changes directly in the root are reported: a listed folder
    // that goes is dropped, one that comes is added (Wine may not see into a
    // folder moved in, and the sweep only looks at what changed).
    void TrackUnwatched(std::uint32_t action, const std::wstring& name, bool folderArrived) {
        if (!RunsUnderWine() || name.find_first_of(L"\\/") != std::wstring::npos) return;
        const auto listed = std::find_if(unwatched.begin(), unwatched.end(), [&name](const std::wstring& n) {
            return ::CompareStringOrdinal(n.c_str(), static_cast<int>(n.size()), name.c_str(),
                                          static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
        });
        if (action == kDirActionRemoved || action == kDirActionRenamedOldName) {
            if (listed != unwatched.end()) unwatched.erase(listed);
        } else if (folderArrived && listed == unwatched.end()) {
            unwatched.push_back(name);
        }
    }

    void Parse(const BYTE* data, DWORD bytes) {
        constexpr size_t kHead = offsetof(FILE_NOTIFY_INFORMATION, FileName);
        for (size_t at = 0; at + kHead <= bytes;) {
            const auto* entry = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(data + at);
            const size_t units = entry->FileNameLength / sizeof(WCHAR);
            if (at + kHead + entry->FileNameLength > bytes) break;
            std::wstring name(entry->FileName, units);
            const std::uint32_t action = entry->Action;
            if (action >= kDirActionAdded && action <= kDirActionRenamedNewName) {
                const bool arrived = action == kDirActionAdded || action == kDirActionRenamedNewName;
                const bool folderArrived = arrived && IsRealFolder(name);
                TrackUnwatched(action, name, folderArrived);
                Queue(action, name);
                if (folderArrived && action == kDirActionAdded) QueueContent(name);
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }

    void Deliver(std::vector<DirChange>& out) {
        for (size_t n = 0; n < kMaxPerRead && !queued.empty(); ++n) {
            out.push_back(std::move(queued.front()));
            queued.pop_front();
        }
    }
};

DirWatch::DirWatch() = default;
DirWatch::~DirWatch() = default;
DirWatch::DirWatch(DirWatch&&) noexcept = default;
DirWatch& DirWatch::operator=(DirWatch&&) noexcept = default;

std::error_code DirWatch::Open(std::u16string_view folder) {
    Close();
    const auto native = ToNative(folder);
    if (!native) return std::make_error_code(std::errc::no_such_file_or_directory);
    auto impl = std::make_unique<Impl>();
    impl->folder.Reset(::CreateFileW(Win32::Win32Path(*native).c_str(), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!impl->folder) return Win32::LastError();
    const DWORD attributes = ::GetFileAttributesW(Win32::Win32Path(*native).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::make_error_code(std::errc::not_a_directory);
    impl->event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->event) return Win32::LastError();
    impl->root = *native;
    if (!impl->Arm()) return Win32::LastError();
    // Listed once the watch is armed, so that a folder made meanwhile is
    // either listed or reported.
    if (RunsUnderWine()) impl->ListUnwatched();
    impl_ = std::move(impl);
    return {};
}

bool DirWatch::IsOpen() const { return impl_ != nullptr; }

void DirWatch::Close() { impl_.reset(); }

const std::filesystem::path& DirWatch::NativeFolder() const {
    static const std::filesystem::path kNone;
    return impl_ ? impl_->root : kNone;
}

DirReadStatus DirWatch::Read(std::chrono::milliseconds timeout, std::vector<DirChange>& out) {
    if (!impl_) return DirReadStatus::kNotOpen;
    Impl& w = *impl_;
    if (!w.queued.empty()) {
        w.Deliver(out);
        return DirReadStatus::kOk;
    }
    // A folder that can no longer be read (removed, say) ends the watch, as
    // its handle reports nothing more.
    if (!w.Arm()) {
        Close();
        return DirReadStatus::kNotOpen;
    }
    if (::WaitForSingleObject(w.event.Get(), Milliseconds(timeout)) != WAIT_OBJECT_0) return DirReadStatus::kOk;
    DWORD bytes = 0;
    const bool ok = ::GetOverlappedResult(w.folder.Get(), &w.overlapped, &bytes, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return DirReadStatus::kOk;
    w.pending = false;
    if (!ok && error != ERROR_NOTIFY_ENUM_DIR) {
        Close();
        return DirReadStatus::kNotOpen;
    }
    // A read that delivers nothing means the system's own buffer overflowed
    // (also reported as ERROR_NOTIFY_ENUM_DIR): changes were lost.
    if (bytes == 0) {
        w.Arm();
        return DirReadStatus::kOverflow;
    }
    // Copied out first so that the next read can be under way while the
    // entries are looked at.
    std::vector<BYTE> copy(reinterpret_cast<const BYTE*>(w.buffer.get()),
                           reinterpret_cast<const BYTE*>(w.buffer.get()) + bytes);
    w.Arm();
    w.Parse(copy.data(), bytes);
    w.Deliver(out);
    return DirReadStatus::kOk;
}

// One watch covers the whole tree on Windows; under Wine, the folders that
// were there when it was armed are left out (see the top of this file).
std::vector<std::filesystem::path> DirWatch::UnwatchedFolders() const {
    std::vector<std::filesystem::path> out;
    if (!impl_) return out;
    for (const std::wstring& name : impl_->unwatched) out.emplace_back(name);
    return out;
}

// The one watch of the tree reports changes in every folder below it.
std::vector<DirWatch::UnreadableFolder> DirWatch::UnreadableFolders() const { return {}; }

std::string_view DirWatch::UnwatchedFoldersReason() {
    return RunsUnderWine() ? "Wine does not report changes inside them" : "they cannot be watched";
}

void TestHooks::LimitDirWatches(std::size_t) {}

std::vector<std::size_t> DirWatch::WaitAny(std::span<DirWatch* const> watches,
                                           std::chrono::milliseconds timeout) {
    std::vector<HANDLE> events;
    std::vector<std::size_t> positions;
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i] == nullptr || !watches[i]->impl_) continue;
        Impl& w = *watches[i]->impl_;
        if (!w.queued.empty()) {
            ready.push_back(i);
            continue;
        }
        if (!w.Arm() || events.size() >= MAXIMUM_WAIT_OBJECTS) {
            // A watch that cannot read has its failure to report.
            ready.push_back(i);
            continue;
        }
        events.push_back(w.event.Get());
        positions.push_back(i);
    }
    if (!ready.empty() || events.empty()) {
        // Those ready now, together with any others that are.
        for (std::size_t k = 0; k < events.size(); ++k)
            if (::WaitForSingleObject(events[k], 0) == WAIT_OBJECT_0) ready.push_back(positions[k]);
        std::sort(ready.begin(), ready.end());
        return ready;
    }
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE,
                                              Milliseconds(timeout));
    if (rc >= WAIT_OBJECT_0 + events.size()) return ready;
    for (std::size_t k = rc - WAIT_OBJECT_0; k < events.size(); ++k)
        if (::WaitForSingleObject(events[k], 0) == WAIT_OBJECT_0) ready.push_back(positions[k]);
    return ready;
}

}  // namespace Halvo::Platform
