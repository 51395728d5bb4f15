// Registry key notifications on inotify: a notification is an inotify
// instance watching every folder of the key's tree; it has fired when the
// instance has an event to read.
#include "platform/registry_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"

namespace Halvo::Platform {
namespace {

// REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET: subkeys and values
// added, removed, renamed or written (values are replaced by a rename).
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// `folder` lasts from Open to Close, while `notifyFd` is valid only between Arm and the
// notification that WaitAny reports.
struct RegistryKeyWatch::Impl {
    std::filesystem::path folder;
    Linux::UniqueFd notifyFd;

    void Disarm() { notifyFd.Reset(); }
};

RegistryKeyWatch::RegistryKeyWatch() = default;
RegistryKeyWatch::~RegistryKeyWatch() = default;
RegistryKeyWatch::RegistryKeyWatch(RegistryKeyWatch&&) noexcept = default;
RegistryKeyWatch& RegistryKeyWatch::operator=(RegistryKeyWatch&&) noexcept = default;

std::error_code RegistryKeyWatch::Open(RegistryHive hive, std::u16string_view subkey) {
    Close();
    auto impl = std::make_unique<Impl>();
    impl->folder = ResolveCaseInsensitive(RegistryFolder(RegistryHiveName(hive)), subkey);
    std::error_code ec;
    // A plain file at this path leaves `ec` clear, so it is given an error here. The new Impl is
    // installed only after this check; on failure the watch stays closed.
    if (!std::filesystem::is_directory(impl->folder, ec))
        return ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    impl_ = std::move(impl);
    return {};
}

bool RegistryKeyWatch::IsOpen() const { return impl_ != nullptr; }

void RegistryKeyWatch::Close() { impl_.reset(); }

std::error_code RegistryKeyWatch::Arm() {
    if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
    // Closing the previous instance drops its unread events, so the new one reports only changes
    // from here on.
    impl_->Disarm();
    Linux::UniqueFd notify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!notify) return Linux::LastError();
    const int fd = notify.Get();
    if (::inotify_add_watch(fd, impl_->folder.c_str(), kEvents) < 0) return Linux::LastError();
    // Subkeys that cannot be watched are left out, as the key itself works.
    std::error_code ec;
    // Each folder is watched before the iterator lists it. A subkey created during the walk is
    // therefore either found by the listing or raises an event itself. Folders added later are
    // watched only after the next Arm.
    for (std::filesystem::recursive_directory_iterator
             it(impl_->folder, std::filesystem::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        // symlink_status and IN_DONT_FOLLOW keep links to folders out, so the watch does not
        // spread beyond the key's tree.
        if (it->symlink_status(typeError).type() == std::filesystem::file_type::directory)
            ::inotify_add_watch(fd, it->path().c_str(), kEvents | IN_DONT_FOLLOW);
    }
    impl_->notifyFd = std::move(notify);
    return {};
}

std::optional<std::size_t> RegistryKeyWatch::WaitAny(std::span<RegistryKeyWatch* const> keys,
                                                     std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Null, closed and unarmed entries are skipped, so indexes in `fds` and `keys` differ.
        // With keys {null, armed, armed}, `positions` is {1, 2}, and a hit on the second poll
        // entry returns 2.
        if (keys[i] == nullptr || !keys[i]->impl_ || !keys[i]->impl_->notifyFd) continue;
        fds.push_back(pollfd{keys[i]->impl_->notifyFd.Get(), POLLIN, 0});
        positions.push_back(i);
    }
    // With nothing armed this returns at once, whatever the timeout. A time-out and a failed poll
    // also give nullopt.
    if (fds.empty()) return std::nullopt;
    if (Linux::PollFor(fds, timeout) <= 0) return std::nullopt;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        // A notification fires once: the key needs Arm again before it can be waited on. Other
        // keys that are ready stay armed and are found by the next call.
        keys[positions[i]]->impl_->Disarm();
        return positions[i];
    }
    return std::nullopt;
}

}  // namespace Halvo::Platform
