// Registry keys and values on the system registry.
#include "platform/registry.h"

#include <vector>

#include "platform/win32/windows_api.h"

namespace Halvo::Platform {

// Owns one open key. Open and Create fill it only after the system call succeeded, and the handle
// is closed once, when the owning RegistryKey is destroyed or assigned over. A moved-from
// RegistryKey has no Impl, so its getters and setters must not be called.
struct RegistryKey::Impl {
    HKEY key = nullptr;
    ~Impl() {
        if (key != nullptr) ::RegCloseKey(key);
    }
};

namespace {

// Any value other than kCurrentUser maps to the machine hive, matching the fallback in
// RegistryHiveName.
HKEY HiveKey(RegistryHive hive) {
    return hive == RegistryHive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Backslashes pass because they separate key levels, and an empty subkey passes and stands for the
// hive itself. Only a NUL is refused, since it would shorten the path to another key.
bool IsValidSubkey(std::u16string_view subkey) {
    for (char16_t c : subkey)
        if (c == 0) return false;
    return true;
}

// Read and write where allowed; read only where writing is denied.
constexpr REGSAM kReadWrite = KEY_QUERY_VALUE | KEY_SET_VALUE;

// The value's type and bytes; false with `ec` set when it cannot be read.
bool QueryValue(HKEY key, std::u16string_view name, DWORD& type, std::vector<BYTE>& data,
                std::error_code& ec) {
    if (!IsValidRegistryValueName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    const std::wstring wname = Win32::Wide(name);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = static_cast<DWORD>(data.size());
        const LSTATUS rc = ::RegQueryValueExW(key, wname.c_str(), nullptr, &type,
                                              data.empty() ? nullptr : data.data(), &size);
        if (rc == ERROR_SUCCESS && !data.empty()) {
            data.resize(size);
            ec.clear();
            return true;
        }
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            // The size is known now (it may change before the next read).
            data.resize(size + 2);
            continue;
        }
        ec = Win32::ErrorCode(static_cast<DWORD>(rc));
        return false;
    }
    ec = std::make_error_code(std::errc::value_too_large);
    return false;
}

std::error_code SetValue(HKEY key, std::u16string_view name, DWORD type, const void* data, DWORD size) {
    if (!IsValidRegistryValueName(name)) return std::make_error_code(std::errc::invalid_argument);
    const LSTATUS rc = ::RegSetValueExW(key, Win32::Wide(name).c_str(), 0, type,
                                        static_cast<const BYTE*>(data), size);
    return Win32::ErrorCode(static_cast<DWORD>(rc));
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&& other) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept = default;
RegistryKey::~RegistryKey() = default;

// Opens an existing key and never creates one; a missing key comes back as nullopt with ec set.
std::optional<RegistryKey> RegistryKey::Open(RegistryHive hive, std::u16string_view subkey,
                                             std::error_code& ec) {
    if (!IsValidSubkey(subkey)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const std::wstring wsub = Win32::Wide(subkey);
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HiveKey(hive), wsub.c_str(), 0, kReadWrite, &key);
    // Only a denied access is retried with fewer rights. The caller is not told which access it
    // got, and learns of a read-only key when a setter fails.
    if (rc == ERROR_ACCESS_DENIED) rc = ::RegOpenKeyExW(HiveKey(hive), wsub.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
        ec = Win32::ErrorCode(static_cast<DWORD>(rc));
        return std::nullopt;
    }
    ec.clear();
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    return RegistryKey(std::move(impl));
}

// Opens the key if it is already there, otherwise creates it with any missing parents, to be kept
// across restarts. Unlike Open, it does not fall back to read-only access.
std::optional<RegistryKey> RegistryKey::Create(RegistryHive hive, std::u16string_view subkey,
                                               std::error_code& ec) {
    if (!IsValidSubkey(subkey)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    HKEY key = nullptr;
    const LSTATUS rc = ::RegCreateKeyExW(HiveKey(hive), Win32::Wide(subkey).c_str(), 0, nullptr,
                                         REG_OPTION_NON_VOLATILE, kReadWrite, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        ec = Win32::ErrorCode(static_cast<DWORD>(rc));
        return std::nullopt;
    }
    ec.clear();
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    return RegistryKey(std::move(impl));
}

std::optional<std::uint32_t> RegistryKey::GetDword(std::u16string_view name,
                                                   std::error_code& ec) const {
    DWORD type = 0;
    std::vector<BYTE> data(sizeof(DWORD));
    if (!QueryValue(impl_->key, name, type, data, ec)) return std::nullopt;
    // The stored type does not guarantee the length, so both are checked before four bytes are
    // indexed below.
    if (type != REG_DWORD || data.size() != sizeof(DWORD)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::uint32_t value = 0;
    // REG_DWORD is stored lowest byte first, so the bytes are folded in from the last to the
    // first: 10 27 00 00 (hex) becomes 0x27, then 0x2710, which is 10000.
    for (size_t i = sizeof(DWORD); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

std::optional<std::u16string> RegistryKey::GetString(std::u16string_view name,
                                                     std::error_code& ec) const {
    DWORD type = 0;
    std::vector<BYTE> data(256);
    if (!QueryValue(impl_->key, name, type, data, ec)) return std::nullopt;
    // REG_EXPAND_SZ is text too; it is returned as stored, unexpanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    // Two bytes make one UTF-16 unit, low byte first. The division drops an odd trailing byte, so
    // 2 * i + 1 stays within data.
    std::u16string text(data.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The stored text usually ends in a NUL (or several); it is not part of it.
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

std::error_code RegistryKey::SetDword(std::u16string_view name, std::uint32_t value) {
    const DWORD data = value;
    return SetValue(impl_->key, name, REG_DWORD, &data, sizeof data);
}

std::error_code RegistryKey::SetString(std::u16string_view name, std::u16string_view value) {
    std::wstring data = Win32::Wide(value);
    // The size includes the terminating NUL, as REG_SZ expects: "abc" is written as (3 + 1) * 2 =
    // 8 bytes.
    const DWORD size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return SetValue(impl_->key, name, REG_SZ, data.c_str(), size);
}

}  // namespace Halvo::Platform
