// Registry key notifications with RegNotifyChangeKeyValue signalling an
// event of the watch's own.
#include "platform/registry_watch.h"

#include <vector>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {
namespace {

// Subkeys added or removed, values written or removed, anywhere below.
constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

struct RegistryKeyWatch::Impl {
    HKEY key = nullptr;
    Win32::Handle event;  // manual reset
    // True from a successful Arm until WaitAny reports this watch; WaitAny skips watches that are
    // not armed.
    bool armed = false;
    ~Impl() {
        // Closing the key ends its notification.
        if (key != nullptr) ::RegCloseKey(key);
    }
};

RegistryKeyWatch::RegistryKeyWatch() = default;
RegistryKeyWatch::~RegistryKeyWatch() = default;
RegistryKeyWatch::RegistryKeyWatch(RegistryKeyWatch&&) noexcept = default;
RegistryKeyWatch& RegistryKeyWatch::operator=(RegistryKeyWatch&&) noexcept = default;

// The old watch is closed first, so after any failure the object is closed rather than still
// watching the earlier key. Success leaves it open but not armed; Arm must follow before WaitAny
// will consider it.
std::error_code RegistryKeyWatch::Open(RegistryHive hive, std::u16string_view subkey) {
    Close();
    const HKEY root = hive == RegistryHive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    for (char16_t c : subkey)
        if (c == 0) return std::make_error_code(std::errc::invalid_argument);
    auto impl = std::make_unique<Impl>();
    const LSTATUS rc = ::RegOpenKeyExW(root, Win32::Wide(subkey).c_str(), 0, KEY_NOTIFY, &impl->key);
    if (rc != ERROR_SUCCESS) {
        impl->key = nullptr;
        return Win32::ErrorCode(static_cast<DWORD>(rc));
    }
    impl->event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->event) return Win32::LastError();
    impl_ = std::move(impl);
    return {};
}

bool RegistryKeyWatch::IsOpen() const { return impl_ != nullptr; }

void RegistryKeyWatch::Close() { impl_.reset(); }

// A registration reports one change only, so Arm is needed again after each report. Arming before
// reading the key's contents lets a change made during the read still be noticed. The event is
// reset before registering, because a reset afterwards could wipe out a change that had just been
// signalled.
std::error_code RegistryKeyWatch::Arm() {
    if (!impl_) return std::make_error_code(std::errc::bad_file_descriptor);
    ::ResetEvent(impl_->event.Get());
    // The first TRUE covers the whole subtree, the last makes the call return at once and signal
    // the event later. As kFilter lacks REG_NOTIFY_THREAD_AGNOSTIC, the event is also signalled
    // when the arming thread exits.
    const LSTATUS rc = ::RegNotifyChangeKeyValue(impl_->key, TRUE, kFilter, impl_->event.Get(), TRUE);
    impl_->armed = rc == ERROR_SUCCESS;
    return Win32::ErrorCode(static_cast<DWORD>(rc));
}

std::optional<std::size_t> RegistryKeyWatch::WaitAny(std::span<RegistryKeyWatch* const> keys,
                                                     std::chrono::milliseconds timeout) {
    std::vector<HANDLE> events;
    // Maps an index in events back to one in keys, as skipped entries make them differ: if only
    // keys[2] is armed, events has one handle and positions[0] is 2.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < keys.size() && events.size() < MAXIMUM_WAIT_OBJECTS; ++i) {
        if (keys[i] == nullptr || !keys[i]->impl_ || !keys[i]->impl_->armed) continue;
        events.push_back(keys[i]->impl_->event.Get());
        positions.push_back(i);
    }
    // With nothing armed this returns at once, without waiting out the timeout.
    if (events.empty()) return std::nullopt;
    // A negative timeout only polls. A very long one is capped one below INFINITE, so the wait
    // stays finite.
    const DWORD ms = timeout.count() <= 0 ? 0
                     : timeout.count() >= INFINITE ? INFINITE - 1
                                                   : static_cast<DWORD>(timeout.count());
    const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, ms);
    // Timeout and failure codes both lie above the range of handle indexes, so either ends as
    // nullopt.
    if (rc >= WAIT_OBJECT_0 + events.size()) return std::nullopt;
    // The lowest position that fired; it is spent until armed again.
    Impl& fired = *keys[positions[rc - WAIT_OBJECT_0]]->impl_;
    ::ResetEvent(fired.event.Get());
    fired.armed = false;
    return positions[rc - WAIT_OBJECT_0];
}

}  // namespace Halvo::Platform
