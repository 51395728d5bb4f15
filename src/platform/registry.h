// Registry keys and values, as RegOpenKeyEx, RegQueryValueEx and
// RegSetValueEx reach them: REG_DWORD and REG_SZ values, key and value names
// matched without regard to case. A write replaces the value whole, so a
// reader sees the old or the new value, never a part. Where Windows is
// emulated, linux/machine.h says where the hives live.
#ifndef HALVO_PLATFORM_REGISTRY_H_
#define HALVO_PLATFORM_REGISTRY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace Halvo::Platform {

enum class RegistryHive { kLocalMachine, kCurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
std::string_view RegistryHiveName(RegistryHive hive);

// Whether `name` may name a value: not empty, neither "." nor "..", and
// without "\", "/" or NUL (values are refused otherwise, with
// invalid_argument).
bool IsValidRegistryValueName(std::u16string_view name);

// An open key. Movable, not copyable; closed on destruction. A key object is
// used by one thread at a time; separate objects may be used concurrently.
class RegistryKey {
public:
    // Opens an existing key. An empty subkey opens the hive itself. Fails with
    // no_such_file_or_directory when the key does not exist, not_a_directory
    // when a value stands where a key should be, or the OS error that kept
    // the key from being reached.
    static std::optional<RegistryKey> Open(RegistryHive hive, std::u16string_view subkey,
                                           std::error_code& ec);
    // Opens the key, creating it and any missing parent keys first.
    static std::optional<RegistryKey> Create(RegistryHive hive, std::u16string_view subkey,
                                             std::error_code& ec);

    RegistryKey(RegistryKey&& other) noexcept;
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    ~RegistryKey();

    // Reads a value. nullopt with no_such_file_or_directory when the value
    // does not exist, with invalid_argument when it holds the other type or
    // the name is not a valid value name, with illegal_byte_sequence when a
    // string is not UTF-8.
    std::optional<std::uint32_t> GetDword(std::u16string_view name, std::error_code& ec) const;
    std::optional<std::u16string> GetString(std::u16string_view name, std::error_code& ec) const;

    // Writes a value, replacing any previous value of that name (matched
    // ignoring case) atomically. The OS error when it cannot be written (the
    // previous value is then unchanged), or invalid_argument for an empty
    // name, ".", "..", or a name holding "\" or "/".
    [[nodiscard]] std::error_code SetDword(std::u16string_view name, std::uint32_t value);
    [[nodiscard]] std::error_code SetString(std::u16string_view name, std::u16string_view value);

private:
    struct Impl;
    explicit RegistryKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Halvo::Platform

#endif  // HALVO_PLATFORM_REGISTRY_H_
