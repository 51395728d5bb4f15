// Folder change notifications on inotify: one watch per folder of the tree,
// with a map from watch descriptor to the folder's path below the root.
#include "platform/dir_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/testing.h"
#include "platform/linux/last_error.h"
#include "platform/linux/unique_fd.h"

namespace Halvo::Platform {
namespace {

// What Windows reports for FILE_NOTIFY_CHANGE_FILE_NAME | DIR_NAME |
// ATTRIBUTES | SIZE | LAST_WRITE | CREATION. IN_EXCL_UNLINK keeps a deleted
// but still open file from reporting writes under a name that is gone.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::size_t kBufferBytes = 65536;
// 16 reads of 64 KiB hold more than the kernel's default queue of 16384
// events, so one call normally drains a watch.
constexpr int kMaxReadsPerCall = 16;

std::atomic<std::size_t> g_watchLimitForTesting{0};

std::string JoinRelative(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string out = folder;
    out.push_back('/');
    out.append(name);
    return out;
}

bool IsSameOrBelow(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/');
}

}  // namespace

struct DirWatch::Impl {
    struct PendingMove {
        std::uint32_t cookie = 0;
        std::string path;
        bool isFolder = false;
    };

    Linux::UniqueFd fd;
    std::filesystem::path root;
    std::unordered_map<int, std::string> folders;  // watch descriptor -> path below root
    std::unique_ptr<char[]> buffer{new char[kBufferBytes]};
    // A move out whose matching move in may still follow.
    std::optional<PendingMove> pendingFrom;
    // Folders below root that got no watch (the watch limit was reached),
    // each standing for its subtree, which was not walked.
    std::vector<std::string> unwatched;
    // Folders below root that exist but could not be watched or listed for
    // another reason (permission refused), with the error.
    std::map<std::string, std::error_code> unreadable;

    static void Emit(std::vector<DirChange>& out, std::uint32_t action, const std::string& path) {
        std::u16string name = NativeToWide(std::filesystem::path(path));
        for (char16_t& c : name)
            if (c == u'/') c = u'\\';
        out.push_back(DirChange{action, std::move(name), std::filesystem::path(path)});
    }

    // Watches `top` and every folder below it (symbolic links are not
    // followed). With `out`, what already exists below `top` is reported as
    // added: it may have been created before its folder's watch existed.
    // Returns the error of watching `top` itself.
    std::error_code WatchTree(const std::string& top, std::vector<DirChange>* out) {
        std::error_code topError;
        std::vector<std::string> pending{top};
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            const std::filesystem::path native = folder.empty() ? root : root / folder;
            // The watched folder itself may be a link (a drive pointed at a
            // mounted volume); folders below it are taken as they are.
            const std::uint32_t mask = folder.empty() ? kEvents : (kEvents | IN_DONT_FOLLOW);
            const bool limited = WatchLimitReachedForTesting();
            const int wd = limited ? -1 : ::inotify_add_watch(fd.Get(), native.c_str(), mask);
            if (wd < 0) {
                const std::error_code error = limited ? std::error_code(ENOSPC, std::system_category()) : Linux::LastError();
                if (folder == top) topError = error;
                // The limit leaves a folder that exists without a watch, and
                // so does a refusal; other failures mean it is gone or no
                // folder any more.
                if (!folder.empty() && error.value() == ENOSPC) unwatched.push_back(folder);
                if (!folder.empty() && IsRefusal(error)) unreadable[folder] = error;
                continue;
            }
            folders[wd] = folder;
            // Listed only once it is watched, so that nothing made meanwhile
            // is missed; each folder of the tree through the one folder walk,
            // which enters no link (a watch follows the tree onto other
            // volumes).
            FolderWalk::Options options;
            options.subfolders = false;
            options.stayOnVolume = false;
            options.readStatus = false;
            std::error_code ec;
            std::optional<FolderWalk> listing = FolderWalk::Open(native, std::move(options), ec);
            while (listing) {
                const std::optional<WalkEntry> entry = listing->Next();
                if (!entry) break;
                if (entry->kind == WalkEntryKind::kError && entry->relativePath.empty()) {
                    ec = entry->error;  // the listing broke off
                    break;
                }
                const std::string child = JoinRelative(folder, entry->relativePath.native());
                if (out != nullptr) Emit(*out, kDirActionAdded, child);
                if (entry->kind == WalkEntryKind::kFolder) pending.push_back(child);
            }
            if (!folder.empty() && IsRefusal(ec))
                unreadable[folder] = ec;  // watched, but what is in it now is unknown
            else if (!folder.empty())
                unreadable.erase(folder);
        }
        return topError;
    }

    // Whether `error` leaves a folder that is there unread.
    static bool IsRefusal(const std::error_code& error) {
        return error && error.value() != ENOSPC && error != std::errc::no_such_file_or_directory &&
               error != std::errc::not_a_directory;
    }

    void ForgetUnreadable(const std::string& top) {
        std::erase_if(unreadable, [&top](const auto& entry) { return IsSameOrBelow(entry.first, top); });
    }

    bool WatchLimitReachedForTesting() const {
        const std::size_t limit = g_watchLimitForTesting.load();
        return limit != 0 && folders.size() >= limit;
    }

    void ForgetTree(const std::string& top) {
        std::erase_if(unwatched, [&top](const std::string& path) { return IsSameOrBelow(path, top); });
        ForgetUnreadable(top);
        for (auto it = folders.begin(); it != folders.end();) {
            if (IsSameOrBelow(it->second, top)) {
                ::inotify_rm_watch(fd.Get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void RenameTree(const std::string& from, const std::string& to) {
        for (auto& [wd, path] : folders)
            if (IsSameOrBelow(path, from)) path = to + path.substr(from.size());
        for (std::string& path : unwatched)
            if (IsSameOrBelow(path, from)) path = to + path.substr(from.size());
        std::map<std::string, std::error_code> renamed;
        for (auto it = unreadable.begin(); it != unreadable.end();) {
            if (IsSameOrBelow(it->first, from)) {
                renamed[to + it->first.substr(from.size())] = it->second;
                it = unreadable.erase(it);
            } else {
                ++it;
            }
        }
        unreadable.merge(renamed);
    }

    // An unpaired move out is a removal; a folder moved away is no longer
    // part of the tree.
    void FlushPendingFrom(std::vector<DirChange>& out) {
        if (!pendingFrom) return;
        Emit(out, kDirActionRemoved, pendingFrom->path);
        if (pendingFrom->isFolder) ForgetTree(pendingFrom->path);
        pendingFrom.reset();
    }

    void Handle(const inotify_event& ev, std::vector<DirChange>& out, bool& overflow) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
            overflow = true;
            return;
        }
        if ((ev.mask & IN_IGNORED) != 0) {
            folders.erase(ev.wd);
            return;
        }
        const auto folder = folders.find(ev.wd);
        // Events about a watched folder itself also reach its parent's watch
        // under the folder's name; the root itself is not reported.
        if (folder == folders.end() || ev.len == 0) return;
        const std::string path = JoinRelative(folder->second, std::string_view(ev.name, ::strnlen(ev.name, ev.len)));
        const bool isFolder = (ev.mask & IN_ISDIR) != 0;

        const bool completesMove =
            (ev.mask & IN_MOVED_TO) != 0 && pendingFrom && pendingFrom->cookie == ev.cookie;
        if (!completesMove) FlushPendingFrom(out);

        if ((ev.mask & IN_MOVED_FROM) != 0) {
            pendingFrom = PendingMove{ev.cookie, path, isFolder};
        } else if ((ev.mask & IN_MOVED_TO) != 0) {
            if (completesMove) {
                Emit(out, kDirActionRenamedOldName, pendingFrom->path);
                Emit(out, kDirActionRenamedNewName, path);
                if (isFolder) RenameTree(pendingFrom->path, path);
                pendingFrom.reset();
            } else {
                Emit(out, kDirActionAdded, path);
                if (isFolder) WatchTree(path, &out);
            }
        } else if ((ev.mask & IN_CREATE) != 0) {
            Emit(out, kDirActionAdded, path);
            if (isFolder) WatchTree(path, &out);
        } else if ((ev.mask & IN_DELETE) != 0) {
            Emit(out, kDirActionRemoved, path);
            if (isFolder) {
                std::erase_if(unwatched, [&path](const std::string& p) { return IsSameOrBelow(p, path); });
                ForgetUnreadable(path);
            }
        } else if ((ev.mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) != 0) {
            Emit(out, kDirActionModified, path);
            // A folder that could not be read may be readable now (its mode
            // or owner changed): tried again, its content reported as added.
            if (isFolder && (ev.mask & IN_ATTRIB) != 0 && unreadable.contains(path)) {
                ForgetTree(path);
                unreadable.erase(path);
                WatchTree(path, &out);
            }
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
    impl->fd.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->fd) return Linux::LastError();
    impl->root = *native;
    if (const std::error_code ec = impl->WatchTree("", nullptr)) return ec;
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
    pollfd p{impl_->fd.Get(), POLLIN, 0};
    const int ready = Linux::PollFor(std::span(&p, 1), timeout);
    if (ready <= 0) {
        // Nothing came: a move out seen earlier has no partner.
        impl_->FlushPendingFrom(out);
        return DirReadStatus::kOk;
    }

    std::vector<DirChange> batch;
    bool overflow = false;
    bool drained = false;
    for (int i = 0; i < kMaxReadsPerCall; ++i) {
        const ssize_t n = Linux::RetryOnEintr([&] { return ::read(impl_->fd.Get(), impl_->buffer.get(), kBufferBytes); });
        if (n <= 0) {
            drained = true;
            break;
        }
        // The kernel pads each name so that the next event stays aligned.
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(impl_->buffer.get() + off);
            const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (off + size > n) break;
            impl_->Handle(*ev, batch, overflow);
            off += size;
        }
    }
    // Both halves of a rename are queued by the same system call, so once the
    // queue is empty a lone move out will not be completed.
    if (drained) impl_->FlushPendingFrom(batch);
    // What was read stays good also when the queue overflowed meanwhile.
    out.insert(out.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    if (overflow) {
        // Changes were lost, among them perhaps new folders: watch them now
        // (a folder already watched keeps its watch).
        impl_->unwatched.clear();
        impl_->unreadable.clear();
        impl_->WatchTree("", nullptr);
        return DirReadStatus::kOverflow;
    }
    return DirReadStatus::kOk;
}

std::vector<std::filesystem::path> DirWatch::UnwatchedFolders() const {
    std::vector<std::filesystem::path> out;
    if (!impl_) return out;
    for (const std::string& folder : impl_->unwatched) out.emplace_back(folder);
    return out;
}

std::vector<DirWatch::UnreadableFolder> DirWatch::UnreadableFolders() const {
    std::vector<UnreadableFolder> out;
    if (!impl_) return out;
    for (const auto& [folder, error] : impl_->unreadable) out.push_back({folder, error});
    return out;
}

std::string_view DirWatch::UnwatchedFoldersReason() { return "system watch limit"; }

void TestHooks::LimitDirWatches(std::size_t folders) { g_watchLimitForTesting.store(folders); }

std::vector<std::size_t> DirWatch::WaitAny(std::span<DirWatch* const> watches,
                                           std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < watches.size(); ++i) {
        if (watches[i] == nullptr || !watches[i]->impl_) continue;
        fds.push_back(pollfd{watches[i]->impl_->fd.Get(), POLLIN, 0});
        positions.push_back(i);
    }
    std::vector<std::size_t> ready;
    if (fds.empty()) return ready;
    if (Linux::PollFor(fds, timeout) <= 0) return ready;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if ((fds[i].revents & POLLIN) != 0) ready.push_back(positions[i]);
    return ready;
}

}  // namespace Halvo::Platform
