// Change notifications on registry keys: a key opened with KEY_NOTIFY and a
// RegNotifyChangeKeyValue notification (names and values, whole subtree)
// that signals an event. Key names match without regard to case.
#ifndef HALVO_PLATFORM_REGISTRY_WATCH_H_
#define HALVO_PLATFORM_REGISTRY_WATCH_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/registry.h"

namespace Halvo::Platform {

// One open key. Not thread-safe: one thread opens, arms, waits and closes.
class RegistryKeyWatch {
public:
    RegistryKeyWatch();
    ~RegistryKeyWatch();
    RegistryKeyWatch(RegistryKeyWatch&&) noexcept;
    RegistryKeyWatch& operator=(RegistryKeyWatch&&) noexcept;
    RegistryKeyWatch(const RegistryKeyWatch&) = delete;
    RegistryKeyWatch& operator=(const RegistryKeyWatch&) = delete;

    // Opens `subkey` ("SOFTWARE\Microsoft\...") of `hive`. Fails with
    // no_such_file_or_directory when the key does not exist.
    [[nodiscard]] std::error_code Open(RegistryHive hive, std::u16string_view subkey);
    bool IsOpen() const;
    // Closing ends a notification that is armed.
    void Close();

    // Arms a notification for a change of a name or value anywhere in the
    // key's subtree. It fires once and is then spent, until armed again.
    // Arming again replaces a notification that has not fired yet.
    [[nodiscard]] std::error_code Arm();

    // Waits at most `timeout` for an armed notification of `keys` to fire;
    // returns the position of the first that fired and spends it (the
    // "reset" of a Windows event), or nullopt when the wait ran out. Null,
    // closed and unarmed entries are ignored.
    static std::optional<std::size_t> WaitAny(std::span<RegistryKeyWatch* const> keys,
                                              std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_REGISTRY_WATCH_H_
