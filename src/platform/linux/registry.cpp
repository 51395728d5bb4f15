// Registry keys as folders under the machine root, values as files.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/atomic_file.h"
#include "platform/linux/last_error.h"
#include "platform/linux/machine.h"
#include "platform/linux/unique_fd.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace Halvo::Platform {

// A key is only its resolved path. No descriptor is held, so every read or write goes back to the
// file system and can fail if the folder has gone since.
struct RegistryKey::Impl {
    std::filesystem::path folder;
};

namespace {

// SetDword spells this prefix out again in its format string; the two must stay the same or
// written values no longer parse.
constexpr std::string_view kDwordPrefix = "dword:";

// Folder of a key, each component matched ignoring case. Only the lookup is
// done here; nothing is created.
std::optional<std::filesystem::path> KeyFolder(RegistryHive hive, std::u16string_view subkey,
                                               std::error_code& ec) {
    // The path later reaches system calls as a C string, where a NUL would end it early and name a
    // different key.
    for (char16_t c : subkey)
        if (c == 0) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return std::nullopt;
        }
    return ResolveCaseInsensitive(RegistryFolder(RegistryHiveName(hive)), subkey);
}

// Sets `ec` on both outcomes: the reason on failure, cleared on success, so an earlier error does
// not linger for the caller.
bool CheckIsKey(const std::filesystem::path& folder, std::error_code& ec) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        ec = Linux::LastError();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
    }
    ec.clear();
    return true;
}

std::optional<std::string> ReadValueFile(const std::filesystem::path& folder,
                                         std::u16string_view name, std::error_code& ec) {
    if (!IsValidRegistryValueName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    const auto file = ResolveCaseInsensitive(folder, name);
    // Non-blocking so that a FIFO in the key's folder cannot stall the open;
    // anything but a regular file is refused below.
    const Linux::UniqueFd fd(Linux::RetryOnEintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd) {
        ec = Linux::LastError();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        ec = Linux::LastError();
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::string content;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t n = Linux::RetryOnEintr([&] { return ::read(fd.Get(), buffer.data(), buffer.size()); });
        if (n < 0) {
            ec = Linux::LastError();
            return std::nullopt;
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<size_t>(n));
    }
    ec.clear();
    return content;
}

// "dword:XXXXXXXX", optionally followed by one line end (hand-edited files).
std::optional<std::uint32_t> ParseDword(std::string_view text) {
    if (!text.starts_with(kDwordPrefix)) return std::nullopt;
    text.remove_prefix(kDwordPrefix.size());
    // Only a single "\n" is dropped. After "\r\n" the "\r" remains, which makes nine characters
    // and fails the length check.
    if (text.ends_with('\n')) text.remove_suffix(1);
    // Exactly eight digits fill the 32 bits, so the shifts below cannot lose any; "dword:1" is
    // refused.
    if (text.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // Each digit moves the earlier ones up four bits: for "0000001f", the 1 becomes 16 and the
        // f makes it 31.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// Replaces the value file atomically, so readers never see a half-written
// value.
std::error_code WriteValueFile(const std::filesystem::path& folder, std::u16string_view name,
                               std::string_view content) {
    if (!IsValidRegistryValueName(name)) return std::make_error_code(std::errc::invalid_argument);
    return WriteFileAtomically(ResolveCaseInsensitive(folder, name), content);
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from key has a null impl_, which the getters and setters dereference unchecked; it may
// only be destroyed or assigned to.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept = default;
RegistryKey::~RegistryKey() = default;

// Never creates anything: a missing key gives nullopt with the error from stat. Create is the
// variant that makes the folders.
std::optional<RegistryKey> RegistryKey::Open(RegistryHive hive, std::u16string_view subkey,
                                             std::error_code& ec) {
    auto folder = KeyFolder(hive, subkey, ec);
    if (!folder || !CheckIsKey(*folder, ec)) return std::nullopt;
    return RegistryKey(std::make_unique<Impl>(Impl{std::move(*folder)}));
}

std::optional<RegistryKey> RegistryKey::Create(RegistryHive hive, std::u16string_view subkey,
                                               std::error_code& ec) {
    auto folder = KeyFolder(hive, subkey, ec);
    if (!folder) return std::nullopt;
    // Missing parent keys are made too, and a folder that already exists is no error, so creating
    // an existing key simply opens it.
    std::filesystem::create_directories(*folder, ec);
    if (ec || !CheckIsKey(*folder, ec)) return std::nullopt;
    return RegistryKey(std::make_unique<Impl>(Impl{std::move(*folder)}));
}

std::optional<std::uint32_t> RegistryKey::GetDword(std::u16string_view name,
                                                   std::error_code& ec) const {
    const auto content = ReadValueFile(impl_->folder, name, ec);
    if (!content) return std::nullopt;
    // A file that was read but is not in dword form is reported as invalid_argument, unlike a
    // missing one, which keeps the error of the failed open.
    const auto value = ParseDword(*content);
    if (!value) ec = std::make_error_code(std::errc::invalid_argument);
    return value;
}

std::optional<std::u16string> RegistryKey::GetString(std::u16string_view name,
                                                     std::error_code& ec) const {
    const auto content = ReadValueFile(impl_->folder, name, ec);
    if (!content) return std::nullopt;
    // No type is stored beside a value; its text decides. Anything that parses as a dword is
    // refused here, the counterpart of GetDword refusing other text.
    if (ParseDword(*content)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    auto text = TryUtf8ToUtf16(*content);
    if (!text) ec = std::make_error_code(std::errc::illegal_byte_sequence);
    return text;
}

std::error_code RegistryKey::SetDword(std::u16string_view name, std::uint32_t value) {
    char text[32];
    // %08x pads to the eight digits ParseDword insists on: 4 becomes "dword:00000004".
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return WriteValueFile(impl_->folder, name, text);
}

std::error_code RegistryKey::SetString(std::u16string_view name, std::u16string_view value) {
    return WriteValueFile(impl_->folder, name, Utf16ToUtf8(value));
}

}  // namespace Halvo::Platform
